// Verifying a whole cache on the worker pool, as `brivane verify` does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "runtime/error.h"
#include "runtime/worker_pool.h"

namespace brivane {

struct CacheReport {
  std::uint64_t samples = 0;
  std::uint64_t shards = 0;
  std::uint64_t data_bytes = 0;    // sample data, before compression
  std::uint64_t stored_bytes = 0;  // shard file bytes
};

// Opens `dir` with validation (sizes, digests, index and metadata table
// against the manifest) on a worker; unless `quick`, then decodes every
// record, one job per shard with at most num_workers of them at a time, and
// checks each shard's layout and data size against the manifest
// (verify_shard.h). `between_waits` runs on the calling thread about every
// 100 ms while it waits for the workers; its failure (an interrupt) ends the
// call and stops the jobs still running at their next record. The first
// failure to arrive ends the call likewise.
Result<CacheReport> verify_cache(const WorkerPool& pool, const std::filesystem::path& dir, bool quick,
                                 const std::function<Status()>& between_waits);

}  // namespace brivane
