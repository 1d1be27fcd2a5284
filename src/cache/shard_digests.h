// The SHA-256 digests of one cache's shards, computed on the worker pool while
// the writing thread goes on writing.
//
// The writing thread hands the shard bytes over in file order, in large
// pieces (its full write blocks, large payloads), each marked with the shard
// it ends where a shard ends. One hashing job at a time takes the pieces in
// that order and finishes a shard's digest at its end mark, so a digest is
// the one a single pass over the file would give.
//
// A hashing job never waits for anything: it hashes what it finds and ends,
// and the next piece schedules the next job. So it cannot deadlock against
// the relay jobs that share the pool's bounded queue, whatever the number of
// workers. Only the writing thread waits: while the bytes held for hashing
// exceed a budget, and for the last digests when the cache is finished; it
// runs the wait check between slices of 100 ms, so an interrupt still gets
// through.
//
// Without a pool every piece is hashed at once, on the writing thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/sample_bytes.h"
#include "runtime/error.h"

namespace brivane {

class WorkerPool;

// The writing thread's unit of writing and of handing over (a system call
// and a few hundred microseconds of hashing).
inline constexpr std::size_t kShardBlockSize = std::size_t{1} << 20;

// Bytes handed over and not hashed yet beyond which the writing thread waits
// (blocks count whole), until half of them are hashed: a few milliseconds of
// hashing keep the worker busy while the writer catches up, and bound the
// memory that hashing holds on to.
inline constexpr std::size_t kDigestBudget = std::size_t{4} << 20;

class ShardDigests {
 public:
  // Run between waits; a failure ends the wait and is returned.
  using WaitCheck = std::function<Status()>;

  // `pool` may be null: then everything is hashed on the calling thread.
  ShardDigests(std::shared_ptr<WorkerPool> pool, WaitCheck check);
  // Pieces not hashed yet are dropped; a running job stops after its piece.
  ~ShardDigests();
  ShardDigests(const ShardDigests&) = delete;
  ShardDigests& operator=(const ShardDigests&) = delete;

  // An empty block of kShardBlockSize bytes: one the hashing is done with,
  // or a new one (Io ENOMEM when it cannot be allocated).
  Result<std::unique_ptr<std::uint8_t[]>> block();
  // Gives back a block that is not needed any more.
  void recycle(std::unique_ptr<std::uint8_t[]> block);

  // The next `n` shard bytes, at the start of `block`; the block comes back
  // through block() once hashed. The caller may go on reading it (to write
  // it out) until it asks for a block again.
  Status add_block(std::unique_ptr<std::uint8_t[]> block, std::size_t n);
  // The next shard bytes, freed once hashed.
  Status add(SampleBytes bytes);
  // The current shard ends here; the next bytes belong to the next shard.
  Status end_shard();

  // Waits until every shard ended so far is hashed and returns their digests
  // (64 lowercase hexadecimal digits) in shard order.
  Result<std::vector<std::string>> finish();

  // Hashing time spent since the last call, wherever it ran.
  std::chrono::nanoseconds take_hash_time();
  // All the time the calling thread has spent waiting for the hashing.
  std::chrono::nanoseconds waited() const { return waited_; }

 private:
  struct State;
  struct Piece;

  Status hand_over(Piece piece);
  // Waits (under the state's lock) until `done` holds or nothing is left to
  // hash; the hashing job wakes the writer once it holds `wake_at` bytes or fewer.
  template <class Done>
  Status wait_for_hashing(std::size_t wake_at, Done done);

  std::shared_ptr<State> state_;
  std::shared_ptr<WorkerPool> pool_;
  WaitCheck check_;
  std::chrono::nanoseconds waited_{0};
};

}  // namespace brivane
