// The local shard cache of caches on object storage: shards fetched whole on
// first need (or ahead of it), verified, kept within a byte limit.
//
// Layout of one cache's local directory (shared by every process of the node
// that reads the same remote cache):
//   shards/NAME    verified shards; a file appears here only by rename, after
//                  its size and SHA-256 matched the manifest
//   partial/NAME   a download in progress (never read; a killed one is
//                  truncated by the next download of NAME)
//   locks/NAME     held exclusively (flock) by the one process downloading
//                  NAME, and by a process deleting it
// Each process holds a shared flock on every shard it keeps, so that no
// other process deletes a shard in use; a process evicting a shard deletes
// it only if no one else holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/shard_supply.h"
#include "remote/remote_fetch.h"
#include "runtime/error.h"

namespace brivane {

struct ShardStoreSettings {
  std::uint64_t cache_limit = 0;  // bytes of shards kept at most; 0: no limit
  unsigned fetchers = 4;          // downloads running at once
  RetryPolicy retry;
};

struct ShardStoreStats {
  std::uint64_t fetched = 0;        // shards downloaded by this process
  std::uint64_t fetched_bytes = 0;
  std::uint64_t reused = 0;         // shards found verified on disk
  std::uint64_t evicted = 0;
  std::uint64_t resident_bytes = 0; // bytes of shards this process keeps
};

class ShardStore : public std::enable_shared_from_this<ShardStore> {
 public:
  static std::shared_ptr<ShardStore> create(ShardStoreSettings settings);
  ~ShardStore();
  ShardStore(const ShardStore&) = delete;
  ShardStore& operator=(const ShardStore&) = delete;

  // Adds the cache whose manifest, index and metadata are in `local_dir` and
  // whose shards are the objects `remote`/shards/NAME, and returns its supply.
  // Every cache is attached before the first read: reads look shards up
  // without the store's lock.
  // Verified shards already in local_dir/shards are kept (within the limit);
  // downloads that no process finishes any more are removed.
  Result<std::shared_ptr<ShardSupply>> attach(const std::filesystem::path& local_dir, RemoteDir remote);

  // Stops fetching: running downloads end, waiting readers fail. Called when
  // the process exits, before the object store's client library shuts down.
  void close();

  ShardStoreStats stats() const;

 private:
  enum State : int { kAbsent, kQueued, kFetching, kOnDisk, kReady, kEvicting, kFailed };

  struct Cache {
    std::filesystem::path dir;
    RemoteDir remote;
  };

  struct Entry {
    std::size_t cache = 0;
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
    std::atomic<int> state{kAbsent};
    std::atomic<std::uint32_t> pins{0};
    std::atomic<std::uint64_t> last_use{0};
    int lock_fd = -1;  // shared flock on the shard file while kReady
    std::optional<ModuleError> failure;
  };

  class Supply;

  explicit ShardStore(ShardStoreSettings settings);

  Status acquire(std::size_t key);
  void release(std::size_t key);
  void hint(std::size_t key);
  void touch(Entry& e) { e.last_use.store(tick_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed); }

  void fetch_loop();
  // Downloads (or finds, when another process did) one shard through
  // `buffer`; the shared flock's descriptor on success.
  Result<int> fetch(const Entry& e, FetchBuffer& buffer);
  // Frees room for `incoming` more bytes by evicting least recently used
  // shards not in use. Called with mutex_ held.
  void make_room(std::uint64_t incoming);
  // The shard file's descriptor with a shared flock, if it is present,
  // complete and not being deleted.
  std::optional<int> lock_shared(const Entry& e) const;
  // Deletes the shard file unless another process holds or fetches it.
  void remove_if_unused(const Entry& e) const;
  std::filesystem::path shard_path(const Entry& e) const;

  const ShardStoreSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable work_;   // fetchers wait for the queue
  std::condition_variable done_;   // readers wait for their shard
  std::deque<Cache> caches_;
  std::deque<Entry> entries_;      // stable addresses; keys are positions
  std::deque<std::size_t> queue_;  // shards to fetch, the most urgent first
  std::uint64_t resident_bytes_ = 0;
  std::uint64_t incoming_bytes_ = 0;
  ShardStoreStats stats_;
  std::atomic<std::uint64_t> tick_{1};
  std::atomic<bool> closed_{false};
  std::vector<std::thread> fetchers_;
};

// Closes every store of the process (see ShardStore::close).
void close_shard_stores();

}  // namespace brivane
