// Deep checks of an opened cache against its manifest, shard by shard: the
// layout the index gives each shard, and every record decoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "cache/opened_cache.h"
#include "cache/shard_reader_cache.h"
#include "runtime/error.h"

namespace brivane {

// The samples whose records one shard holds: first_sample, first_sample + 1, ...
struct ShardRecords {
  std::uint64_t shard = 0;
  std::uint64_t first_sample = 0;
  std::uint64_t count = 0;
};

// The records of every shard, in shard order, after checking the layout the
// writer produces: samples follow shard order, each shard holds at least one
// record, and its records follow one another from byte 0 to its byte_len
// with nothing between them. InvalidCache naming the shard (and the sample)
// otherwise.
Result<std::vector<ShardRecords>> shard_records(const OpenedCache& cache);

// Reads and decodes every record of one shard as a dataset would (with the
// comparison against metadata.arrow when `cache` was opened with
// validation) and checks that their data adds up to the shard's
// uncompressed_byte_len. Returns that data size. A record that fails is
// InvalidCache (Io for a failed read) naming the shard and the sample.
// Stops early, with WorkerFailed, once `cancelled` is set.
Result<std::uint64_t> verify_shard_records(const OpenedCache& cache, const ShardRecords& records,
                                           ShardReaderCache& readers, const std::atomic<bool>& cancelled);

}  // namespace brivane
