#include "cache/shard_digests.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "cache/sha256.h"
#include "runtime/job.h"
#include "runtime/worker_pool.h"

namespace brivane {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWaitSlice{100};

struct ShardDigests::Piece {
  enum class Kind : std::uint8_t { Bytes, Block, ShardEnd };
  Kind kind = Kind::Bytes;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::size_t charge = 0;  // counted against the budget while held
};

// Shared by the writing thread and the hashing job running at the time. The
// lock guards everything but `sha` (only the one draining job touches it; the
// lock hands it from job to job) and `hash_ns`.
struct ShardDigests::State {
  std::mutex mutex;
  std::condition_variable progressed;
  std::deque<Piece> pending;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_blocks;
  std::vector<std::string> digests;  // of the shards ended and hashed so far
  std::size_t held = 0;              // charge of the pieces handed over and not hashed yet
  std::size_t wake_at = 0;           // the waiting writer wants to know when held is this low
  bool draining = false;             // a job is queued or running
  bool waiting = false;              // the writer sleeps on `progressed`
  bool stopped = false;              // the writer is gone: nothing more is hashed
  bool faulted = false;              // a job failed: the digests are lost
  Sha256 sha;
  std::atomic<std::int64_t> hash_ns{0};

  bool settled() const { return pending.empty() && !draining; }

  // Hashes the pending pieces in order until none is left. Runs on a worker
  // (or, without a pool, on the writing thread); never waits for anything
  // but the lock, which nobody holds for long.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (stopped || pending.empty()) {
        draining = false;
        if (waiting) progressed.notify_one();
        return;
      }
      Piece piece = std::move(pending.front());
      pending.pop_front();
      lock.unlock();

      const Clock::time_point started = Clock::now();
      std::string digest;
      if (piece.kind == Piece::Kind::ShardEnd) {
        digest = sha.hex_digest();
      } else {
        sha.update(piece.bytes.get(), piece.size);
      }
      hash_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count(),
                        std::memory_order_relaxed);
      // Freeing a large payload can take a system call: not under the lock.
      if (piece.kind != Piece::Kind::Block) piece.bytes.reset();

      lock.lock();
      if (piece.kind == Piece::Kind::ShardEnd) digests.push_back(std::move(digest));
      held -= piece.charge;
      if (piece.kind == Piece::Kind::Block && !stopped) spare_blocks.push_back(std::move(piece.bytes));
      if (waiting && held <= wake_at) progressed.notify_one();
    }
  }

  // A job that failed (it could not allocate a digest's text) leaves the
  // digests incomplete: the writer learns it at its next wait.
  void fault() {
    std::lock_guard<std::mutex> lock(mutex);
    faulted = true;
    draining = false;
    progressed.notify_one();
  }
};

ShardDigests::ShardDigests(std::shared_ptr<WorkerPool> pool, WaitCheck check)
    : state_(std::make_shared<State>()), pool_(std::move(pool)), check_(std::move(check)) {}

ShardDigests::~ShardDigests() {
  std::deque<Piece> dropped;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  dropped.swap(state_->pending);
  spare.swap(state_->spare_blocks);
}

Result<std::unique_ptr<std::uint8_t[]>> ShardDigests::block() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->spare_blocks.empty()) {
      std::unique_ptr<std::uint8_t[]> spare = std::move(state_->spare_blocks.back());
      state_->spare_blocks.pop_back();
      return spare;
    }
  }
  // Uninitialised on purpose: every byte is written before it is read.
  std::unique_ptr<std::uint8_t[]> fresh(new (std::nothrow) std::uint8_t[kShardBlockSize]);
  if (!fresh) {
    return ModuleError::out_of_memory("out of memory allocating " + std::to_string(kShardBlockSize) +
                                      " bytes for a shard block");
  }
  return fresh;
}

void ShardDigests::recycle(std::unique_ptr<std::uint8_t[]> block) {
  if (!block) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->spare_blocks.push_back(std::move(block));
}

Status ShardDigests::add_block(std::unique_ptr<std::uint8_t[]> block, std::size_t n) {
  return hand_over(Piece{Piece::Kind::Block, std::move(block), n, kShardBlockSize});
}

Status ShardDigests::add(SampleBytes bytes) {
  const std::size_t n = bytes.size();
  return hand_over(Piece{Piece::Kind::Bytes, bytes.release(), n, n});
}

Status ShardDigests::end_shard() { return hand_over(Piece{Piece::Kind::ShardEnd, nullptr, 0, 0}); }

Status ShardDigests::hand_over(Piece piece) {
  // Room for the piece, with some to spare so that the writer does not wake
  // for every piece hashed. A piece larger than the budget waits for an
  // empty queue.
  const std::size_t charge = piece.charge;
  if (charge > 0) {
    bool full;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      full = state_->held > 0 && state_->held + charge > kDigestBudget;
    }
    if (full) {
      const std::size_t limit = charge <= kDigestBudget ? std::min(kDigestBudget / 2, kDigestBudget - charge) : 0;
      BRV_TRY(wait_for_hashing(limit, [&] { return state_->held <= limit; }));
    }
  }

  bool schedule;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->faulted) return ModuleError::worker_failed();
    state_->pending.push_back(std::move(piece));
    state_->held += charge;
    schedule = !state_->draining;
    state_->draining = true;
  }
  if (!schedule) return ok_status();
  if (!pool_) {
    // Counted as waiting, like the time a worker would have taken: the
    // hashing time itself is reported by take_hash_time().
    const Clock::time_point started = Clock::now();
    try {
      state_->drain();
    } catch (...) {
      state_->fault();
    }
    waited_ += Clock::now() - started;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->faulted) return ModuleError::worker_failed();
    return ok_status();
  }
  // One turn of hashing on a worker, small enough to live inside the job.
  std::shared_ptr<State> state = state_;
  Status submitted = pool_->submit(Job([state] { state->drain(); }, [state] { state->fault(); }));
  if (!submitted.ok()) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->draining = false;
    state_->faulted = true;
    return ModuleError::worker_failed();
  }
  return ok_status();
}

template <class Done>
Status ShardDigests::wait_for_hashing(std::size_t wake_at, Done done) {
  const Clock::time_point started = Clock::now();
  Status outcome = ok_status();
  std::unique_lock<std::mutex> lock(state_->mutex);
  for (;;) {
    if (state_->faulted) {
      outcome = ModuleError::worker_failed();
      break;
    }
    if (done() || state_->settled()) break;
    state_->waiting = true;
    state_->wake_at = wake_at;
    const bool woken = state_->progressed.wait_for(lock, kWaitSlice, [&] {
      return state_->faulted || done() || state_->settled();
    });
    state_->waiting = false;
    if (!woken && check_) {
      lock.unlock();
      outcome = check_();
      lock.lock();
      if (!outcome.ok()) break;
    }
  }
  lock.unlock();
  waited_ += Clock::now() - started;
  return outcome;
}

Result<std::vector<std::string>> ShardDigests::finish() {
  BRV_TRY(wait_for_hashing(0, [] { return false; }));
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::move(state_->digests);
}

std::chrono::nanoseconds ShardDigests::take_hash_time() {
  return std::chrono::nanoseconds(state_->hash_ns.exchange(0, std::memory_order_relaxed));
}

}  // namespace brivane
