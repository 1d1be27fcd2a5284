// Reading a run of samples straight into a batch's Arrow columns on a worker.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cache/opened_cache.h"
#include "cache/shard_reader_cache.h"
#include "dataset/batch_columns.h"
#include "dataset/dataset_core.h"
#include "runtime/error.h"

namespace brivane {

// Appends the samples with the given physical indices to `out`, in order,
// with room for their records reserved up front.
// The first sample that cannot be read ends the read with the error that
// per-sample reading (read_sample) reports for it; the rows appended before
// it are then of no use. Neighbouring small records are read with one read;
// a large uncompressed payload is read straight into the batch.
Status read_batch_rows(const std::vector<std::shared_ptr<const OpenedCache>>& caches,
                       std::span<const std::uint64_t> cache_offsets, std::span<const std::uint64_t> physical,
                       BatchColumns& out, ShardReaderCache& readers);

}  // namespace brivane
