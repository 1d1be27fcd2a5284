// Tells the shard supplies of fetched caches (object storage) which shards a
// read-ahead's plan reads next, well beyond the reads in flight, so that
// fetches run ahead of reads. Used by the sample and the batch pipelines.
#pragma once

#include <cstdint>
#include <deque>

#include "dataset/dataset_core.h"
#include "runtime/error.h"

namespace brivane {

class ShardHints {
 public:
  ShardHints(CacheList caches, CacheOffsets cache_offsets);

  // Whether any cache has a supply; without one, advance does nothing.
  bool enabled() const { return enabled_; }

  // Hints the shards of the positions from `submitted` on (up to `end`),
  // as far ahead as the supplies can hold without evicting a hinted shard,
  // counting positions before `delivered` as read. `physical_at(j)` is the
  // physical index position j reads.
  template <class PhysicalAt>
  void advance(std::uint64_t submitted, std::uint64_t delivered, std::uint64_t end, PhysicalAt&& physical_at) {
    if (!enabled_) return;
    begin(submitted, delivered, end);
    while (wants_more()) {
      Result<std::uint64_t> physical = physical_at(next_);
      if (!physical.ok() || !offer(*physical)) return;  // a failing position is reported by its read
      ++next_;
    }
  }

 private:
  void begin(std::uint64_t submitted, std::uint64_t delivered, std::uint64_t end);
  // Whether the walk goes on past next_: within this call's step, or beyond
  // it while too few shards are hinted.
  bool wants_more() const;
  // Hints the shard of `physical` (read at position next_); false when the
  // supplies hold as much ahead as they can, for now.
  bool offer(std::uint64_t physical);

  struct Hinted {
    std::uint64_t position;  // the first position that reads the shard
    std::uint64_t bytes;
  };

  CacheList caches_;
  CacheOffsets cache_offsets_;
  bool enabled_ = false;
  std::uint64_t next_ = 0;  // the first position not yet hinted
  std::uint64_t stop_ = 0;  // the end of this call's step
  std::uint64_t far_ = 0;   // the end of the horizon
  std::uint64_t last_cache_ = ~std::uint64_t{0};
  std::uint64_t last_shard_ = ~std::uint64_t{0};
  std::deque<Hinted> hinted_;  // shards hinted and not yet reached by delivery
  std::uint64_t hinted_bytes_ = 0;
};

}  // namespace brivane
