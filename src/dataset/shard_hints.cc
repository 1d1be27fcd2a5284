#include "dataset/shard_hints.h"

#include <algorithm>

#include "dataset/prefetch_pipeline.h"

namespace brivane {
namespace {

// Hints look at most this many positions past the reads in flight, and at
// most kStep of them per call, so that hinting never delays a read...
constexpr std::uint64_t kHorizon = 1u << 20;
constexpr std::uint64_t kStep = 4096;
// ...unless fewer shards than this are hinted ahead of delivery: then the
// walk goes on (up to the horizon), so that every download thread of the
// store has a shard from the first call on, also when thousands of small
// samples share one shard.
constexpr std::size_t kMinHinted = 8;
// Shards hinted ahead of delivery at most.
constexpr std::size_t kMaxHinted = 64;

}  // namespace

ShardHints::ShardHints(CacheList caches, CacheOffsets cache_offsets)
    : caches_(std::move(caches)), cache_offsets_(std::move(cache_offsets)) {
  if (caches_) {
    for (const auto& cache : *caches_) enabled_ = enabled_ || cache->supply != nullptr;
  }
  enabled_ = enabled_ && cache_offsets_ != nullptr;
}

void ShardHints::begin(std::uint64_t submitted, std::uint64_t delivered, std::uint64_t end) {
  next_ = std::max(next_, submitted);
  far_ = std::min(end, submitted + kHorizon);
  stop_ = std::min(far_, next_ + kStep);
  while (!hinted_.empty() && hinted_.front().position < delivered) {
    hinted_bytes_ -= hinted_.front().bytes;
    hinted_.pop_front();
  }
}

bool ShardHints::wants_more() const { return next_ < stop_ || (next_ < far_ && hinted_.size() < kMinHinted); }

bool ShardHints::offer(std::uint64_t physical) {
  Result<SampleLocation> at = locate_sample(*cache_offsets_, *caches_, physical);
  if (!at.ok()) return false;
  const OpenedCache& cache = *(*caches_)[at->cache_id];
  if (!cache.supply) return true;
  const std::uint64_t shard = cache.index[at->sample_id].shard_id;
  if (at->cache_id == last_cache_ && shard == last_shard_) return true;
  const std::uint64_t bytes = cache.manifest.shards[shard].byte_len;
  if (!hinted_.empty() && (hinted_.size() >= kMaxHinted || hinted_bytes_ + bytes > cache.supply->ahead_bytes())) {
    return false;  // as far ahead as the supply can hold; more once delivery moves on
  }
  cache.supply->hint(shard);
  hinted_.push_back(Hinted{next_, bytes});
  hinted_bytes_ += bytes;
  last_cache_ = at->cache_id;
  last_shard_ = shard;
  return true;
}

}  // namespace brivane
