// The open shard files of one reading thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "cache/file.h"
#include "runtime/error.h"

namespace brivane {

// A shard file as readers look it up: its path and the hash of that path,
// both computed once when the cache is opened so that a read does no path
// work, and the set of files it belongs to.
struct ShardFile {
  std::string path;
  std::uint64_t hash = 0;
  // The ShardFileOwner of the opened cache the file belongs to (0: none):
  // when it goes, the readers it used last are closed.
  std::uint64_t owner = 0;

  // Separators are collapsed so that two spellings of one directory that are
  // equal as paths ("a//b", "a/b") share a reader.
  static ShardFile at(const std::filesystem::path& path, std::uint64_t owner = 0);
};

// Numbers the shard files of one opened cache and, when it goes, closes
// their readers in every thread's reader cache: the descriptors (and a
// deleted cache's disk space) never outlive the cache's last user.
class ShardFileOwner {
 public:
  ShardFileOwner();
  ~ShardFileOwner();
  ShardFileOwner(const ShardFileOwner&) = delete;
  ShardFileOwner& operator=(const ShardFileOwner&) = delete;

  // Never 0, never reused within the process.
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
};

// At most kLimit shard files held open, keyed by path. When full,
// the file opened longest ago is closed first, however recently it was used.
//
// A reader is a bare read-only file (ReadOnlyFile). Every record read is one
// positioned read (pread) of exactly the record, so no user-space read buffer
// sits in front of it: a buffer would only add a copy, since every read
// starts at a new offset and discards whatever a buffer held.
//
// Used by one thread. The only other thread that touches it is one closing
// the readers of an owner that is gone (close_readers_of); an uncontended
// lock per read keeps the two apart.
class ShardReaderCache {
 public:
  static constexpr std::size_t kLimit = 64;

  ShardReaderCache();
  ShardReaderCache(const ShardReaderCache&) = delete;
  ShardReaderCache& operator=(const ShardReaderCache&) = delete;
  ~ShardReaderCache();

  // Reads exactly n bytes at `offset` of the file, opening it first if it is
  // not open; no read goes beyond the size the file had when opened. Open
  // and read failures, an early end of file included, are Io; a file that is
  // not regular is InvalidCache.
  Status read_exact(const ShardFile& file, std::uint64_t offset, std::uint8_t* out, std::size_t n);

  // Closes the readers of `owner`'s files.
  void close_readers_of(std::uint64_t owner);

  // Open readers and their paths, for inspection.
  std::size_t size() const;
  bool contains(std::string_view path) const;
  // Files opened over the cache's lifetime.
  std::uint64_t opened_files() const;

 private:
  struct Slot {
    ReadOnlyFile file;
    std::uint64_t hash = 0;
    std::uint64_t owner = 0;
    std::uint64_t opened = 0;  // when it was opened, in opened_files_ counts
  };

  // The reader for `file`, opening it on a miss. Called with mutex_ held.
  Result<const ReadOnlyFile*> reader_for(const ShardFile& file);

  mutable std::mutex mutex_;
  // The first count_ slots are open, in no particular order.
  std::array<Slot, kLimit> slots_;
  std::size_t count_ = 0;
  std::size_t last_hit_ = 0;
  std::uint64_t opened_files_ = 0;
};

// Closes the readers of `owner`'s files in every ShardReaderCache of the
// process. ShardFileOwner calls it; nothing of the owner may be read meanwhile.
void close_shard_readers(std::uint64_t owner);

// The calling thread's reader cache, created on first use and closed when the
// thread ends.
ShardReaderCache& this_thread_reader_cache();

}  // namespace brivane
