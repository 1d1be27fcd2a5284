/*
 * Keeps the shards of remote caches on local disk under a byte limit, downloading each one when a
 * reader needs it or a hint announces it, and shares the files with other processes that use the
 * same directories. attach reads a cache's local manifest, adds one entry per shard and returns a
 * Supply that maps the cache's own shard ids to entry keys. acquire pins an entry and waits until
 * a fetch_loop thread has made it ready. Within the process, mutex_ guards the queue and the
 * accounting. Across processes, an exclusive flock on a per-shard lock file guards downloading and
 * deleting, and a shared flock on each ready shard file blocks its deletion.
 */
#include "remote/shard_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "cache/format.h"
#include "cache/manifest.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// Under each cache's local_dir, downloads are written to partial/<name> and moved into the shards
// directory only once verified. The file locks/<name> is the one whose flock serializes fetching
// and deleting that shard across processes.
constexpr const char* kPartialDir = "partial";
constexpr const char* kLocksDir = "locks";

// Created when missing and never unlinked here, so every process locks the same file for a given
// shard name.
int open_lock_file(const fs::path& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); }

Status make_dirs(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return ModuleError::io("cannot create " + dir.native() + ": " + error.message());
  return ok_status();
}

// Every store of the process, for close_shard_stores.
struct StoreList {
  std::mutex mutex;
  // Weak pointers, so being listed keeps no store alive; expired ones are pruned at the next
  // create.
  std::vector<std::weak_ptr<ShardStore>> stores;
};

StoreList& store_list() {
  // Allocated once and never destroyed, so close_shard_stores can still use it while static
  // objects are torn down at exit.
  static StoreList* instance = new StoreList;
  return *instance;
}

}  // namespace

class ShardStore::Supply final : public ShardSupply {
 public:
  // The store's entries first..first+count-1 belong to this cache. The shared_ptr keeps the store,
  // its threads and its entries alive while any dataset holds the supply.
  Supply(std::shared_ptr<ShardStore> store, std::size_t first, std::size_t count)
      : store_(std::move(store)), first_(first), count_(count) {}

  Status acquire(std::uint64_t shard_id) override {
    if (shard_id >= count_) return ModuleError::invalid_cache("shard " + std::to_string(shard_id) + " is out of range");
    return store_->acquire(first_ + static_cast<std::size_t>(shard_id));
  }
  void release(std::uint64_t shard_id) override { store_->release(first_ + static_cast<std::size_t>(shard_id)); }
  void hint(std::uint64_t shard_id) override {
    if (shard_id < count_) store_->hint(first_ + static_cast<std::size_t>(shard_id));
  }
  // Half the cache limit, e.g. 1 GiB of a 2 GiB limit; with no limit (0) the result is unbounded.
  std::uint64_t ahead_bytes() const override {
    const std::uint64_t limit = store_->settings_.cache_limit;
    return limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit / 2;
  }

 private:
  std::shared_ptr<ShardStore> store_;
  std::size_t first_;
  std::size_t count_;
};

std::shared_ptr<ShardStore> ShardStore::create(ShardStoreSettings settings) {
  std::shared_ptr<ShardStore> store(new ShardStore(settings));
  // At least one fetcher runs, even when fetchers is 0. The threads capture a raw pointer, so they
  // do not keep the store alive; close, called from the destructor, joins them.
  const unsigned n = std::max(settings.fetchers, 1u);
  for (unsigned i = 0; i < n; ++i) store->fetchers_.emplace_back([raw = store.get()] { raw->fetch_loop(); });
  StoreList& list = store_list();
  std::lock_guard<std::mutex> lock(list.mutex);
  std::erase_if(list.stores, [](const auto& weak) { return weak.expired(); });
  list.stores.push_back(store);
  return store;
}

ShardStore::ShardStore(ShardStoreSettings settings) : settings_(settings) {}

ShardStore::~ShardStore() {
  close();
  for (Entry& e : entries_) {
    if (e.lock_fd >= 0) ::close(e.lock_fd);
  }
}

// closed_ is set under mutex_ so that a thread between checking it and waiting cannot miss the
// notification. A second call finds nothing left to join, and the calling thread is skipped
// because a thread cannot join itself.
void ShardStore::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.store(true);
  }
  work_.notify_all();
  done_.notify_all();
  for (std::thread& thread : fetchers_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
}

ShardStoreStats ShardStore::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ShardStoreStats s = stats_;
  s.resident_bytes = resident_bytes_;
  return s;
}

fs::path ShardStore::shard_path(const Entry& e) const { return caches_[e.cache].dir / kShardsDirName / e.name; }

Result<std::shared_ptr<ShardSupply>> ShardStore::attach(const fs::path& local_dir, RemoteDir remote) {
  BRV_ASSIGN_OR_RETURN(Manifest manifest, read_manifest_file(local_dir));
  // local_dir must already hold the manifest; the three subdirectories are created if absent,
  // before mutex_ is taken.
  for (std::string_view sub : {kShardsDirName, std::string_view(kPartialDir), std::string_view(kLocksDir)}) BRV_TRY(make_dirs(local_dir / sub));

  std::unique_lock<std::mutex> lock(mutex_);
  const std::size_t cache_index = caches_.size();
  caches_.push_back(Cache{local_dir, std::move(remote)});
  const std::size_t first = entries_.size();
  struct Found {
    std::size_t key;
    std::int64_t mtime;
  };
  std::vector<Found> found;
  for (const ShardManifest& shard : manifest.shards) {
    Entry& e = entries_.emplace_back();
    e.cache = cache_index;
    e.name = shard.name;
    e.size = shard.byte_len;
    e.sha256 = shard.sha256;
    // Only a rename after verification puts a file at this name.
    struct stat info {};
    // A regular file of the manifest's size is adopted without rehashing. It becomes kOnDisk
    // rather than kReady because this process holds no shared lock on it yet.
    if (::stat(shard_path(e).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) == e.size) {
      e.state.store(kOnDisk);
      resident_bytes_ += e.size;
      ++stats_.reused;
      found.push_back(Found{entries_.size() - 1, static_cast<std::int64_t>(info.st_mtime)});
    }
    // A download nobody finishes any more: its lock is free.
    const fs::path partial = local_dir / kPartialDir / e.name;
    // A downloader holds the lock file exclusively for the whole download. So if a non-blocking
    // exclusive lock succeeds, the partial file is a leftover; if the lock is busy, the file is
    // left to its owner.
    if (::access(partial.c_str(), F_OK) == 0) {
      const int lock_fd = open_lock_file(local_dir / kLocksDir / e.name);
      if (lock_fd >= 0) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) ::unlink(partial.c_str());
        ::close(lock_fd);
      }
    }
  }
  // Older shards count as less recently used.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime < b.mtime; });
  for (const Found& f : found) touch(entries_[f.key]);
  // The adopted files may already exceed the limit.
  make_room(0);
  return std::shared_ptr<ShardSupply>(
      std::make_shared<Supply>(shared_from_this(), first, manifest.shards.size()));
}

// Returns the open shard file with a shared flock, which the caller keeps as a pin against
// deletion by any process. Returns nullopt when the file is missing, being deleted, already
// unlinked or of the wrong size.
std::optional<int> ShardStore::lock_shared(const Entry& e) const {
  const int fd = ::open(shard_path(e).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // A file held exclusively is being deleted; one with no name left was deleted.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0 ||
      static_cast<std::uint64_t>(info.st_size) != e.size) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// Takes the lock file first, so nothing is deleted while another process downloads the shard. Then
// it unlinks the file only if no process holds a shared lock on it; when either lock is busy, the
// file stays.
void ShardStore::remove_if_unused(const Entry& e) const {
  const Cache& cache = caches_[e.cache];
  const int lock_fd = open_lock_file(cache.dir / kLocksDir / e.name);
  if (lock_fd < 0) return;
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    const fs::path path = shard_path(e);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
      ::close(fd);
    }
  }
  ::close(lock_fd);
}

// Called with mutex_ held. Example: with a limit of 100, 70 resident, 10 in flight and 30
// incoming, the total of 110 exceeds the limit. Unpinned kReady or kOnDisk entries with the lowest
// last_use are then evicted until the sum fits. Each round rescans every entry.
void ShardStore::make_room(std::uint64_t incoming) {
  const std::uint64_t limit = settings_.cache_limit;
  if (limit == 0) return;
  std::vector<std::size_t> skipped;
  while (resident_bytes_ + incoming_bytes_ + incoming > limit) {
    std::size_t victim = entries_.size();
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      const Entry& e = entries_[k];
      const int state = e.state.load();
      if ((state != kReady && state != kOnDisk) || e.pins.load() != 0) continue;
      if (std::find(skipped.begin(), skipped.end(), k) != skipped.end()) continue;
      const std::uint64_t used = e.last_use.load(std::memory_order_relaxed);
      if (used < oldest) {
        oldest = used;
        victim = k;
      }
    }
    if (victim == entries_.size()) return;  // everything left is in use: the limit gives way
    Entry& e = entries_[victim];
    // A reader pins first and then checks the state; the evictor marks first
    // and then checks the pins: one of the two sees the other.
    const int was = e.state.exchange(kEvicting);
    if (e.pins.load() != 0) {
      e.state.store(was);
      // Not chosen again in this call, which would otherwise keep picking the same pinned entry.
      skipped.push_back(victim);
      continue;
    }
    // Dropping this process's shared lock lets remove_if_unused take the exclusive one.
    if (e.lock_fd >= 0) {
      ::close(e.lock_fd);
      e.lock_fd = -1;
    }
    remove_if_unused(e);
    resident_bytes_ -= e.size;
    ++stats_.evicted;
    e.state.store(kAbsent);
  }
}

// Pinning before reading the state means an entry seen as kReady cannot be evicted before release.
// On success the pin stays for the caller to release; on failure it is removed.
Status ShardStore::acquire(std::size_t key) {
  Entry& e = entries_[key];
  e.pins.fetch_add(1);
  if (e.state.load() == kReady) {
    touch(e);
    return ok_status();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const int state = e.state.load();
    if (state == kReady) {
      touch(e);
      return ok_status();
    }
    if (state == kFailed || closed_.load()) {
      e.pins.fetch_sub(1);
      // Nothing here moves an entry out of kFailed, so every later acquire of it returns the same
      // error.
      if (state == kFailed) return *e.failure;
      return ModuleError::io("reading " + caches_[e.cache].remote.shown + " stopped: the process is exiting");
    }
    // Gaining the shared lock makes the entry kReady; otherwise it turns kAbsent, and the next
    // round queues it for a fetch.
    if (state == kOnDisk) {
      if (std::optional<int> fd = lock_shared(e)) {
        e.lock_fd = *fd;
        e.state.store(kReady);
        continue;
      }
      // Deleted by another process meanwhile.
      resident_bytes_ -= e.size;
      e.state.store(kAbsent);
      continue;
    }
    if (state == kAbsent) {
      e.state.store(kQueued);
      queue_.push_front(key);
      work_.notify_one();
    } else if (state == kQueued) {
      // Needed now: ahead of every shard only hinted.
      auto it = std::find(queue_.begin(), queue_.end(), key);
      if (it != queue_.end() && it != queue_.begin()) {
        queue_.erase(it);
        queue_.push_front(key);
      }
    }
    // Woken by fetch_loop after each download and by close. An entry in kFetching just waits here.
    done_.wait(lock);
  }
}

void ShardStore::release(std::size_t key) { entries_[key].pins.fetch_sub(1, std::memory_order_release); }

// Every hint refreshes recency, even for shards already present. The state is checked again under
// mutex_ because acquire may have queued the entry meanwhile.
void ShardStore::hint(std::size_t key) {
  Entry& e = entries_[key];
  touch(e);
  if (e.state.load() != kAbsent) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (e.state.load() != kAbsent || closed_.load()) return;
  e.state.store(kQueued);
  queue_.push_back(key);
  work_.notify_one();
}

void ShardStore::fetch_loop() {
  pthread_setname_np(pthread_self(), "brivane-fetch");
  FetchBuffer buffer;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      // Idle: the buffer's memory goes back until the next download.
      buffer.release();
      work_.wait(lock, [&] { return closed_.load() || !queue_.empty(); });
    }
    if (closed_.load()) return;
    const std::size_t key = queue_.front();
    queue_.pop_front();
    Entry& e = entries_[key];
    // Only kQueued entries are fetched; any other key popped here is dropped.
    if (e.state.load() != kQueued) continue;
    e.state.store(kFetching);
    // Room is made for this shard before its bytes count as in flight, so other fetchers'
    // make_room sees them during the unlocked download.
    make_room(e.size);
    incoming_bytes_ += e.size;
    // The download runs without mutex_, so acquire, hint and the other fetchers carry on; closed_
    // is passed down to stop it.
    lock.unlock();
    Result<int> fetched = fetch(e, buffer);
    lock.lock();
    incoming_bytes_ -= e.size;
    if (fetched.ok()) {
      e.lock_fd = *fetched;
      resident_bytes_ += e.size;
      touch(e);
      e.state.store(kReady);
    } else {
      e.failure = std::move(fetched).error();
      e.state.store(kFailed);
    }
    done_.notify_all();
  }
}

// Runs without mutex_ and returns the shard file's descriptor with a shared lock held.
Result<int> ShardStore::fetch(const Entry& e, FetchBuffer& buffer) {
  const Cache& cache = caches_[e.cache];
  const int lock_fd = open_lock_file(cache.dir / kLocksDir / e.name);
  if (lock_fd < 0) return ModuleError::io("cannot lock " + (cache.dir / kLocksDir / e.name).native() + ": " + os_error_text(errno));
  // Another process may be downloading this shard: wait for it, then use its file.
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      ::close(lock_fd);
      return ModuleError::io_errno(error);
    }
  }
  auto unlock = [&] { ::close(lock_fd); };
  if (std::optional<int> fd = lock_shared(e)) {
    unlock();
    return *fd;
  }
  const fs::path partial = cache.dir / kPartialDir / e.name;
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int error = errno;
    unlock();
    return ModuleError::io("cannot create " + partial.native() + ": " + os_error_text(error));
  }
  const std::string object = cache.remote.path + "/" + std::string(kShardsDirName) + "/" + e.name;
  const std::string shown = cache.remote.shown + "/" + std::string(kShardsDirName) + "/" + e.name;
  Status status = fetch_verified(*cache.remote.fs, object, shown, out, e.size, e.sha256, settings_.retry, closed_, buffer);
  ::close(out);
  // The rename moves the file to its final name in one step, so no process sees it half written.
  if (status.ok() && ::rename(partial.c_str(), shard_path(e).c_str()) != 0) {
    status = ModuleError::io("cannot store " + shown + ": " + os_error_text(errno));
  }
  if (!status.ok()) {
    ::unlink(partial.c_str());
    unlock();
    return std::move(status).error();
  }
  // Taken while the lock file is still held, so no remover, which needs that file first, can
  // delete the shard before this shared lock exists.
  std::optional<int> fd = lock_shared(e);
  unlock();
  if (!fd) return ModuleError::io("the fetched shard " + shown + " vanished from " + shard_path(e).native());
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++stats_.fetched;
    stats_.fetched_bytes += e.size;
  }
  return *fd;
}

// Strong references are taken under the list mutex, and the stores are closed after it is
// released. This way, joining fetcher threads never holds the list lock, and no store is destroyed
// during its own close.
void close_shard_stores() {
  std::vector<std::shared_ptr<ShardStore>> stores;
  {
    StoreList& list = store_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (const auto& weak : list.stores) {
      if (auto store = weak.lock()) stores.push_back(std::move(store));
    }
  }
  for (const auto& store : stores) store->close();
}

}  // namespace brivane
