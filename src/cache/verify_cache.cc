/*
 * Checks a cache off the calling thread. The cache is opened with validation on a pool worker and
 * the manifest's claimed sizes are totalled. Unless quick, each shard's records are then decoded
 * by a job of their own. Results come back over channels while the caller polls, so between_waits
 * can run and end the call. The shared ShardWork carries the opened cache and a cancel flag that
 * stay alive as long as any job holds them.
 */
#include "cache/verify_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cache/open_cache.h"
#include "cache/verify_shard.h"
#include "runtime/channel.h"
#include "runtime/job.h"

namespace brivane {
namespace {

constexpr std::chrono::milliseconds kWaitSlice{100};

// Clamps at the u64 maximum instead of wrapping, e.g. (max - 1) + 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Waits for the next message, running `between_waits` after every slice
// spent waiting. A closed channel means a job was dropped unrun.
template <class T>
Result<T> receive(const Receiver<T>& results, const std::function<Status()>& between_waits) {
  for (;;) {
    std::optional<T> message;
    switch (results.recv_for(kWaitSlice, message)) {
      case RecvStatus::Ok:
        return std::move(*message);
      case RecvStatus::Disconnected:
        return ModuleError::worker_failed();
      case RecvStatus::Timeout:
        if (between_waits) BRV_TRY(between_waits());
        break;
    }
  }
}

Result<std::shared_ptr<OpenedCache>> open_on_worker(const WorkerPool& pool, const std::filesystem::path& dir,
                                                    const std::function<Status()>& between_waits) {
  using Opened = Result<std::shared_ptr<OpenedCache>>;
  std::pair<Sender<Opened>, Receiver<Opened>> channel = make_channel<Opened>(1);
  Sender<Opened> tx = std::move(channel.first);
  // The second closure reports WorkerFailed if the pool drops the job unrun, so a dropped job
  // still yields an answer.
  BRV_TRY(pool.submit(Job([tx, dir] { tx.send(open_cache(dir, true)); },
                          [tx] { tx.send(Opened(ModuleError::worker_failed())); })));
  // Only the job's copies of the sender remain, so if they are destroyed without sending, the
  // channel disconnects instead of leaving receive waiting.
  tx.reset();
  BRV_ASSIGN_OR_RETURN(Opened opened, receive(channel.second, between_waits));
  return opened;
}

struct ShardResult {
  std::uint64_t shard = 0;
  Result<std::uint64_t> data_bytes = std::uint64_t{0};
};

// What every shard job shares: the cache, and a flag that stops the jobs
// once the call has ended.
struct ShardWork {
  std::shared_ptr<const OpenedCache> cache;
  std::atomic<bool> cancelled{false};
};

// Sets the flag when the call ends, however it ends.
struct CancelOnExit {
  ShardWork& work;
  ~CancelOnExit() { work.cancelled.store(true, std::memory_order_relaxed); }
};

Status submit_shard(const WorkerPool& pool, const std::shared_ptr<ShardWork>& work, const Sender<ShardResult>& tx,
                    const ShardRecords& records) {
  return pool.submit(Job(
      [work, tx, records] {
        tx.send(ShardResult{records.shard, verify_shard_records(*work->cache, records, this_thread_reader_cache(),
                                                                work->cancelled)});
      },
      [tx, shard = records.shard] { tx.send(ShardResult{shard, ModuleError::worker_failed()}); }));
}

}  // namespace

Result<CacheReport> verify_cache(const WorkerPool& pool, const std::filesystem::path& dir, bool quick,
                                 const std::function<Status()>& between_waits) {
  BRV_TRY(pool.check_process());
  BRV_ASSIGN_OR_RETURN(std::shared_ptr<OpenedCache> cache, open_on_worker(pool, dir, between_waits));
  CacheReport report;
  report.samples = cache->sample_count();
  report.shards = cache->manifest.shards.size();
  // The totals only report; a manifest's claims may be anything.
  for (const ShardManifest& shard : cache->manifest.shards) {
    report.stored_bytes = saturating_add(report.stored_bytes, shard.byte_len);
    // In quick mode data_bytes is the manifest's claim; otherwise it is summed from the decoded
    // records below.
    if (quick) report.data_bytes = saturating_add(report.data_bytes, shard.uncompressed_byte_len);
  }
  if (quick) return report;

  BRV_ASSIGN_OR_RETURN(std::vector<ShardRecords> shards, shard_records(*cache));
  auto work = std::make_shared<ShardWork>();
  work->cache = std::move(cache);
  // Declared once work is filled, it sets cancelled on every return below, errors from BRV_TRY
  // included, so jobs still queued or running quit at their next check.
  const CancelOnExit cancel_on_exit{*work};
  // One slot per concurrent job, and at least one so the channel has room. For example, 8 workers
  // and 3 shards give 3 slots, while no shards give 1 slot and no jobs.
  const std::size_t slots = static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(pool.num_workers(), shards.size())));
  auto [tx, rx] = make_channel<ShardResult>(slots);
  std::size_t submitted = 0;
  // Starts up to slots jobs. Each later job is submitted only after a result is received, so no
  // more than slots results wait in the channel.
  for (; submitted < std::min(slots, shards.size()); ++submitted) {
    BRV_TRY(submit_shard(pool, work, tx, shards[submitted]));
  }
  for (std::size_t arrived = 0; arrived < shards.size(); ++arrived) {
    BRV_ASSIGN_OR_RETURN(ShardResult result, receive(rx, between_waits));
    // The first failed shard ends the call, and the cancel flag then stops the rest.
    if (!result.data_bytes.ok()) return std::move(result.data_bytes).error();
    report.data_bytes = saturating_add(report.data_bytes, result.data_bytes.value());
    if (submitted < shards.size()) BRV_TRY(submit_shard(pool, work, tx, shards[submitted++]));
  }
  return report;
}

}  // namespace brivane
