#include "cache/shard_reader_cache.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace brivane {

namespace {

std::string collapse_separators(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

std::uint64_t path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

// Every ShardReaderCache of the process, so that the readers of an owner
// that is gone can be closed in all of them. Never destroyed: detached
// workers may still end (and deregister) while the process exits.
struct Registry {
  std::mutex mutex;
  std::vector<ShardReaderCache*> caches;
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

std::atomic<std::uint64_t> next_owner{1};

}  // namespace

ShardFile ShardFile::at(const std::filesystem::path& path, std::uint64_t owner) {
  ShardFile file;
  file.path = collapse_separators(path);
  file.hash = path_hash(file.path);
  file.owner = owner;
  return file;
}

ShardFileOwner::ShardFileOwner() : id_(next_owner.fetch_add(1, std::memory_order_relaxed)) {}

ShardFileOwner::~ShardFileOwner() { close_shard_readers(id_); }

ShardReaderCache::ShardReaderCache() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.caches.push_back(this);
}

ShardReaderCache::~ShardReaderCache() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::erase(r.caches, this);
  // The slots close with the object; nobody else can reach it any more.
}

std::size_t ShardReaderCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::uint64_t ShardReaderCache::opened_files() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_files_;
}

bool ShardReaderCache::contains(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].file.path() == path) return true;
  }
  return false;
}

Result<const ReadOnlyFile*> ShardReaderCache::reader_for(const ShardFile& file) {
  auto matches = [&](const Slot& slot) { return slot.hash == file.hash && slot.file.path() == file.path; };
  // A reader belongs to the owner that used it last: two opened caches of one
  // directory share it, and it closes when the last of them to use it goes
  // (or sooner, to be opened again by the other).
  auto hit = [&](std::size_t i) {
    last_hit_ = i;
    slots_[i].owner = file.owner;
    return &slots_[i].file;
  };
  if (last_hit_ < count_ && matches(slots_[last_hit_])) return hit(last_hit_);
  for (std::size_t i = 0; i < count_; ++i) {
    if (matches(slots_[i])) return hit(i);
  }

  BRV_ASSIGN_OR_RETURN(ReadOnlyFile opened, ReadOnlyFile::open(file.path));
  std::size_t index = count_;
  if (count_ < kLimit) {
    ++count_;
  } else {
    index = 0;
    for (std::size_t i = 1; i < count_; ++i) {
      if (slots_[i].opened < slots_[index].opened) index = i;
    }
  }
  Slot& slot = slots_[index];
  slot.file = std::move(opened);  // closes the evicted file
  slot.hash = file.hash;
  slot.owner = file.owner;
  slot.opened = opened_files_++;
  last_hit_ = index;
  return &slot.file;
}

Status ShardReaderCache::read_exact(const ShardFile& file, std::uint64_t offset, std::uint8_t* out,
                                    std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  BRV_ASSIGN_OR_RETURN(const ReadOnlyFile* reader, reader_for(file));
  return reader->read_exact_at(offset, out, n);
}

void ShardReaderCache::close_readers_of(std::uint64_t owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t i = 0;
  while (i < count_) {
    if (slots_[i].owner != owner) {
      ++i;
      continue;
    }
    // The last open slot fills the gap, so the open slots stay in front.
    --count_;
    if (i != count_) std::swap(slots_[i], slots_[count_]);
    slots_[count_] = Slot{};  // closes the file
  }
}

void close_shard_readers(std::uint64_t owner) {
  if (owner == 0) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (ShardReaderCache* cache : r.caches) cache->close_readers_of(owner);
}

ShardReaderCache& this_thread_reader_cache() {
  thread_local ShardReaderCache cache;
  return cache;
}

}  // namespace brivane
