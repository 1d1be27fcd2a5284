#include "cache/shard_output.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "cache/sha256.h"
#include "runtime/job.h"
#include "runtime/worker_pool.h"

namespace brivane {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
// Bytes of at least this size are a payload handed on from where it is.
constexpr std::size_t kLargePieceSize = 64 * 1024;

}  // namespace

struct ShardOutput::Piece {
  enum class Kind : std::uint8_t { Bytes, Block, ShardBegin, ShardEnd };
  Kind kind = Kind::Bytes;
  std::unique_ptr<std::uint8_t[]> block;   // Block: kept for reuse once done
  SampleBytes bytes;                       // Bytes: freed (or let go of) once done
  std::size_t size = 0;
  std::size_t charge = 0;                  // counted against the budget while held
  std::optional<BufferedFileWriter> file;  // ShardBegin: the shard's file

  const std::uint8_t* data() const { return kind == Kind::Block ? block.get() : bytes.data(); }
};

// Shared by the writing thread and the jobs. The lock guards everything but
// what one job alone touches between pieces: `file` (the writing job's),
// `sha` (the hashing job's; the lock hands each from job to job) and
// `work_ns`. Pieces are numbered in hand-over order; `pending` holds those
// from number `first` on, until both jobs are past them.
struct ShardOutput::State {
  using Cursor = std::uint64_t State::*;
  using Running = bool State::*;

  std::mutex mutex;
  std::condition_variable progressed;
  std::deque<std::shared_ptr<Piece>> pending;
  std::uint64_t first = 0;
  std::uint64_t written = 0;  // number of the next piece to write
  std::uint64_t hashed = 0;   // number of the next piece to hash
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_blocks;
  std::vector<std::string> digests;  // of the shards ended and hashed so far
  std::size_t held = 0;              // charge of the pieces not done with yet
  std::size_t wake_at = 0;           // the waiting writer wants to know when held is this low
  std::uint64_t wake_written = kNever;  // ... or when this many pieces are written
  bool writing = false;  // a writing job is queued or running
  bool hashing = false;  // a hashing job is queued or running
  bool waiting = false;  // the writer sleeps on `progressed`
  bool stopped = false;  // the writer is gone: nothing more is done
  bool faulted = false;  // a job failed unexpectedly: the output is lost
  std::optional<ModuleError> write_failure;  // the first write that failed
  std::optional<BufferedFileWriter> file;    // the shard being written
  Sha256 sha;
  std::atomic<std::int64_t> work_ns{0};

  std::uint64_t end() const { return first + pending.size(); }
  bool settled() const { return pending.empty() && !writing && !hashing; }

  void wake_writer() {
    if (waiting && (held <= wake_at || written >= wake_written || settled())) progressed.notify_one();
  }

  // Drops the pieces both jobs are done with, from the front; blocks are
  // kept for reuse, other bytes returned to be freed outside the lock.
  void collect_done(std::vector<std::shared_ptr<Piece>>& freed) {
    while (!pending.empty() && first < std::min(written, hashed)) {
      std::shared_ptr<Piece> done = std::move(pending.front());
      pending.pop_front();
      ++first;
      held -= done->charge;
      if (done->kind == Piece::Kind::Block && !stopped) {
        spare_blocks.push_back(std::move(done->block));
      } else {
        freed.push_back(std::move(done));
      }
    }
  }

  // Works through the pieces from `cursor` on until none is left. Runs on a
  // worker (or, without a pool, on the writing thread); never waits for
  // anything but the lock, which nobody holds for long.
  template <class Work>
  void drain(Cursor cursor, Running running, Work work) {
    std::vector<std::shared_ptr<Piece>> freed;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (!freed.empty()) {
        // Freeing a large payload can take a system call: not under the lock.
        lock.unlock();
        freed.clear();
        lock.lock();
      }
      if (stopped || this->*cursor == end()) {
        this->*running = false;
        wake_writer();
        return;
      }
      std::shared_ptr<Piece> piece = pending[this->*cursor - first];
      const bool failed = write_failure.has_value();
      lock.unlock();

      const Clock::time_point started = Clock::now();
      std::optional<std::string> digest;
      Status outcome = work(*piece, failed, digest);
      work_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count(),
                        std::memory_order_relaxed);
      freed.push_back(std::move(piece));  // the last holder when the writer has gone meanwhile

      lock.lock();
      if (stopped) continue;
      if (!outcome.ok() && !write_failure) write_failure = std::move(outcome).error();
      if (digest) digests.push_back(std::move(*digest));
      ++(this->*cursor);
      collect_done(freed);
      wake_writer();
    }
  }

  Status write_piece(Piece& piece, bool failed) {
    switch (piece.kind) {
      case Piece::Kind::ShardBegin:
        file = std::move(piece.file);  // closed when dropped, whatever happens
        return ok_status();
      case Piece::Kind::ShardEnd: {
        std::optional<BufferedFileWriter> ended = std::exchange(file, std::nullopt);
        if (failed || !ended) return ok_status();
        return ended->close();
      }
      case Piece::Kind::Bytes:
      case Piece::Kind::Block:
        if (failed) return ok_status();
        if (!file) return ModuleError::internal_fault("shard bytes handed over outside a shard");
        return file->write(piece.data(), piece.size);
    }
    return ok_status();
  }

  // Nothing is hashed once a write failed: that output is never published.
  void hash_piece(Piece& piece, bool failed, std::optional<std::string>& digest) {
    if (piece.kind == Piece::Kind::ShardEnd) {
      digest = sha.hex_digest();  // also starts the next shard's digest afresh
    } else if (!failed && (piece.kind == Piece::Kind::Bytes || piece.kind == Piece::Kind::Block)) {
      sha.update(piece.data(), piece.size);
    }
  }

  void write_all() {
    drain(&State::written, &State::writing,
          [this](Piece& piece, bool failed, std::optional<std::string>&) { return write_piece(piece, failed); });
  }
  void hash_all() {
    drain(&State::hashed, &State::hashing, [this](Piece& piece, bool failed, std::optional<std::string>& digest) {
      hash_piece(piece, failed, digest);
      return ok_status();
    });
  }

  // A job that failed (it could not allocate a digest's text) leaves the
  // output incomplete: the writer learns it at its next wait.
  void fault(Running running) {
    std::lock_guard<std::mutex> lock(mutex);
    faulted = true;
    this->*running = false;
    progressed.notify_one();
  }
};

ShardOutput::ShardOutput(std::shared_ptr<WorkerPool> pool, WaitCheck check)
    : state_(std::make_shared<State>()), pool_(std::move(pool)), check_(std::move(check)) {}

ShardOutput::~ShardOutput() {
  std::deque<std::shared_ptr<Piece>> dropped;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  dropped.swap(state_->pending);
  spare.swap(state_->spare_blocks);
}

Result<std::unique_ptr<std::uint8_t[]>> ShardOutput::block() {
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

void ShardOutput::recycle(std::unique_ptr<std::uint8_t[]> block) {
  if (!block) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->spare_blocks.push_back(std::move(block));
}

Status ShardOutput::begin_shard(BufferedFileWriter file) {
  auto piece = std::make_shared<Piece>();
  piece->kind = Piece::Kind::ShardBegin;
  piece->file.emplace(std::move(file));
  return hand_over(std::move(piece));
}

Status ShardOutput::add_block(std::unique_ptr<std::uint8_t[]> block, std::size_t n) {
  auto piece = std::make_shared<Piece>();
  piece->kind = Piece::Kind::Block;
  piece->block = std::move(block);
  piece->size = n;
  piece->charge = kShardBlockSize;
  return hand_over(std::move(piece));
}

Status ShardOutput::add(SampleBytes bytes) {
  auto piece = std::make_shared<Piece>();
  piece->size = piece->charge = bytes.size();
  piece->bytes = std::move(bytes);
  return hand_over(std::move(piece));
}

Status ShardOutput::end_shard() {
  auto piece = std::make_shared<Piece>();
  piece->kind = Piece::Kind::ShardEnd;
  return hand_over(std::move(piece));
}

Status ShardOutput::hand_over(std::shared_ptr<Piece> piece) {
  BRV_TRY(make_room(piece->charge));
  // A large payload is written by a job: its copy into the page cache is
  // worth a core. Anything else that finds no write queued before it is
  // written here and now, as a job's hand-off would cost more than the write
  // and would hold up the relay jobs sharing the pool. Only this thread
  // starts writing jobs, so with none queued or running the shard's file is
  // this thread's to use.
  const bool large = piece->kind == Piece::Kind::Bytes && piece->size >= kLargePieceSize;
  // Written here after it is queued for hashing, so that the two overlap.
  const std::shared_ptr<Piece> queued = piece;
  bool write_here;
  bool write_job = false;
  bool hash_job;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->faulted) return ModuleError::worker_failed();
    if (state_->write_failure) return *state_->write_failure;
    write_here = !pool_ || (!large && !state_->writing);
    if (!write_here) write_job = !std::exchange(state_->writing, true);
    state_->pending.push_back(std::move(piece));
    state_->held += queued->charge;
    hash_job = !std::exchange(state_->hashing, true);
  }
  if (pool_) {
    if (write_job) BRV_TRY(start_job(&State::writing, &State::write_all));
    if (hash_job) BRV_TRY(start_job(&State::hashing, &State::hash_all));
  } else if (hash_job) {
    BRV_TRY(hash_here());
  }
  return write_here ? write_here_now(*queued) : ok_status();
}

Status ShardOutput::make_room(std::size_t charge) {
  // Room for the piece, with some to spare so that the writer does not wake
  // for every piece done. A piece larger than the budget waits for an empty
  // queue.
  if (charge == 0) return ok_status();
  bool full;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    full = state_->held > 0 && state_->held + charge > kShardOutputBudget;
  }
  if (!full) return ok_status();
  const std::size_t limit =
      charge <= kShardOutputBudget ? std::min(kShardOutputBudget / 2, kShardOutputBudget - charge) : 0;
  return wait_for_jobs(limit, kNever, true, [&] { return state_->held <= limit; });
}

Status ShardOutput::start_job(bool State::*running, void (State::*run)()) {
  // One turn on a worker, small enough to live inside the job.
  std::shared_ptr<State> state = state_;
  Status submitted =
      pool_->submit(Job([state, run] { (state.get()->*run)(); }, [state, running] { state->fault(running); }));
  if (submitted.ok()) return ok_status();
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_.get()->*running = false;
  state_->faulted = true;
  return ModuleError::worker_failed();
}

Status ShardOutput::hash_here() {
  // Counted as waiting, like the time a worker would have taken: the work
  // itself is reported by take_work_time().
  const Clock::time_point started = Clock::now();
  try {
    state_->hash_all();
  } catch (...) {
    state_->fault(&State::hashing);
  }
  waited_ += Clock::now() - started;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->faulted) return ModuleError::worker_failed();
  return ok_status();
}

Status ShardOutput::write_here_now(Piece& piece) {
  // Part of this thread's own time: neither a wait nor a job's work. The
  // write cursor is at this piece, and no job moves it meanwhile.
  Status written = state_->write_piece(piece, false);
  std::vector<std::shared_ptr<Piece>> freed;  // freed after the lock is let go
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->written;
  if (!written.ok()) state_->write_failure = written.error();
  state_->collect_done(freed);  // hashed already, perhaps
  return written;
}

template <class Done>
Status ShardOutput::wait_for_jobs(std::size_t wake_at, std::uint64_t wake_written, bool run_check, Done done) {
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
    state_->wake_written = wake_written;
    const bool woken = state_->progressed.wait_for(lock, kWaitSlice, [&] {
      return state_->faulted || done() || state_->settled();
    });
    state_->waiting = false;
    state_->wake_written = kNever;
    if (!woken && run_check && check_) {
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

Status ShardOutput::settle_writes() {
  std::uint64_t target;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    target = state_->end();
  }
  BRV_TRY(wait_for_jobs(0, target, false, [&] { return state_->written >= target; }));
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->write_failure) return *state_->write_failure;
  return ok_status();
}

Result<std::vector<std::string>> ShardOutput::finish() {
  BRV_TRY(wait_for_jobs(0, kNever, true, [] { return false; }));
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->write_failure) return *state_->write_failure;
  return std::move(state_->digests);
}

std::chrono::nanoseconds ShardOutput::take_work_time() {
  return std::chrono::nanoseconds(state_->work_ns.exchange(0, std::memory_order_relaxed));
}

}  // namespace brivane
