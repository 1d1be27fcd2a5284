// The shard files' bytes written out and hashed on the worker pool while the
// writing thread goes on encoding the next records.
//
// The writing thread hands the shard bytes over in file order, in large
// pieces (its full blocks, large payloads), between a shard's beginning
// (which brings its opened file) and its end. A hashing job takes the
// pieces in that order, runs the shard's SHA-256 and finishes the digest at
// the end, so a digest is the one a single pass over the file would give.
// Large payloads are written to the file by a writing job, taking the
// pieces in the same order (their copy into the page cache is worth a
// core); a piece that finds no write queued before it is written at once by
// the writing thread (for a block of small records, a job's hand-off would
// cost more and hold up the relay jobs). A piece is freed (a block kept for
// reuse) once written and hashed.
//
// A job never waits for anything: it works through what it finds and ends,
// and the next piece schedules the next job. So it cannot deadlock against
// the relay jobs that share the pool's bounded queue, whatever the number of
// workers. Only the writing thread waits: while the bytes held exceed a
// budget, and for the last digests when the cache is finished; it runs the
// wait check between slices of 100 ms, so an interrupt still gets through.
//
// A write that fails stops the writing (and the hashing: the shard is lost
// anyway); the writing thread gets the failure from its next hand-over, or
// from settle_writes(), which it asks before reporting any other failure,
// so the first failure in file order is the one reported.
//
// Without a pool everything happens at once, on the writing thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/file_io.h"
#include "cache/sample_bytes.h"
#include "runtime/error.h"

namespace brivane {

class WorkerPool;

// The writing thread's unit of handing over (a system call and a few
// hundred microseconds of hashing).
inline constexpr std::size_t kShardBlockSize = std::size_t{1} << 20;

// Bytes handed over and not both written and hashed yet beyond which the
// writing thread waits (blocks count whole), until half of them are done: a
// few milliseconds of work keep the workers busy while the writer catches
// up, and bound the memory held on to.
inline constexpr std::size_t kShardOutputBudget = std::size_t{4} << 20;

class ShardOutput {
 public:
  // Run between waits; a failure ends the wait and is returned.
  using WaitCheck = std::function<Status()>;

  // `pool` may be null: then everything happens on the calling thread.
  ShardOutput(std::shared_ptr<WorkerPool> pool, WaitCheck check);
  // Pieces not done yet are dropped and open files closed; a running job
  // stops after its piece.
  ~ShardOutput();
  ShardOutput(const ShardOutput&) = delete;
  ShardOutput& operator=(const ShardOutput&) = delete;

  // An empty block of kShardBlockSize bytes: one the jobs are done with, or
  // a new one (OutOfMemory when it cannot be allocated).
  Result<std::unique_ptr<std::uint8_t[]>> block();
  // Gives back a block that is not needed any more.
  void recycle(std::unique_ptr<std::uint8_t[]> block);

  // The next shard begins: its bytes go to `file`, closed at its end.
  Status begin_shard(BufferedFileWriter file);
  // The next `n` shard bytes, at the start of `block`; the block comes back
  // through block() once written and hashed. The caller lets go of it.
  Status add_block(std::unique_ptr<std::uint8_t[]> block, std::size_t n);
  // The next shard bytes, freed (or let go of, when held elsewhere) once
  // written and hashed, on whichever thread is done with them last.
  Status add(SampleBytes bytes);
  // The current shard ends here (its file is closed); the next bytes belong
  // to the next shard.
  Status end_shard();

  // Waits until every piece handed over is written (files closed at their
  // ends) and returns the first write failure, if any. The wait is short
  // (the budget bounds what is left) and runs no check.
  Status settle_writes();

  // Waits until everything handed over is written and hashed and returns
  // the digests (64 lowercase hexadecimal digits) of the shards ended so
  // far, in shard order; a write failure instead, if one happened.
  Result<std::vector<std::string>> finish();

  // Writing and hashing time spent since the last call, wherever it ran.
  std::chrono::nanoseconds take_work_time();
  // All the time the calling thread has spent waiting for the jobs.
  std::chrono::nanoseconds waited() const { return waited_; }

 private:
  struct State;
  struct Piece;

  Status hand_over(std::shared_ptr<Piece> piece);
  // Waits, when the budget is spent, until a piece of `charge` bytes fits.
  Status make_room(std::size_t charge);
  // Starts a job running `run` (State::write_all or hash_all) on the pool.
  Status start_job(bool State::*running, void (State::*run)());
  // Without a pool: the hashing, on this thread.
  Status hash_here();
  // A piece no write is queued before, written on this thread.
  Status write_here_now(Piece& piece);
  // Waits (under the state's lock) until `done` holds or nothing is left;
  // the jobs wake the writer once `done` may hold.
  template <class Done>
  Status wait_for_jobs(std::size_t wake_at, std::uint64_t wake_written, bool run_check, Done done);

  std::shared_ptr<State> state_;
  std::shared_ptr<WorkerPool> pool_;
  WaitCheck check_;
  std::chrono::nanoseconds waited_{0};
};

}  // namespace brivane
