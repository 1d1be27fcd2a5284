// How the files of a cache are read: one small layer for opening, sizing and
// reading them, so that every reader gets the same guarantees.
//
// - Opening never waits: a FIFO or a device is opened without blocking, then
//   refused (InvalidCache naming the file) before anything is read from it.
//   A directory opens as before and every read of it fails with EISDIR, which
//   each caller reports in its own error kind.
// - Reads are bounded by the size the file had when it was opened, so a file
//   that grows (or never ends) cannot make a read unbounded.
// - Failures say which operation failed by where they come from: open() for
//   opening, the read functions for reading.
//
// It is also where tests inject I/O faults (FileFaultHook below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace brivane {

// A regular file (or a directory) opened read-only. Movable, not copyable;
// the descriptor closes with the object.
class ReadOnlyFile {
 public:
  // Open failures are Io as the OS reports them; anything but a regular file
  // or a directory (a FIFO, a device, ...) is InvalidCache naming the path.
  // Symbolic links are followed.
  static Result<ReadOnlyFile> open(const std::filesystem::path& path);

  ReadOnlyFile() = default;
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  bool is_open() const { return fd_ >= 0; }
  // The path as opened.
  const std::string& path() const { return path_; }
  // The size fstat reported at open; no read goes beyond it.
  std::uint64_t size() const { return size_; }

  // Up to n bytes from `offset`: fewer only where size() (or an earlier end
  // of the file) is reached. Read failures are Io.
  Result<std::size_t> read_at(std::uint64_t offset, void* out, std::size_t n) const;
  // Exactly n bytes from `offset`; fewer available is Io "failed to fill
  // whole buffer".
  Status read_exact_at(std::uint64_t offset, void* out, std::size_t n) const;
  // Every byte up to size(), fewer if the file shrank meanwhile. Memory for
  // size() bytes that cannot be had is OutOfMemory naming the file.
  Result<std::vector<std::uint8_t>> read_all() const;

  // Sizes `out` to n bytes for a read of this file; OutOfMemory naming the
  // file when that much memory cannot be had.
  Status allocate_for_read(std::vector<std::uint8_t>& out, std::uint64_t n) const;

 private:
  ReadOnlyFile(int fd, std::string path, std::uint64_t size, bool directory)
      : fd_(fd), path_(std::move(path)), size_(size), directory_(directory) {}

  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
  bool directory_ = false;
};

// "out of memory allocating {bytes} bytes to read {path}".
std::string out_of_memory_text(std::uint64_t bytes, const std::filesystem::path& path);

// ---- Testing seam: injected I/O faults ---------------------------------

enum class FileOp : std::uint8_t { Open, Read };

// Asked before every open and read of a ReadOnlyFile while installed (for an
// open, offset and length are 0). Returning an error makes the operation
// fail with it instead of being done.
using FileFaultHook =
    std::function<std::optional<ModuleError>(FileOp op, const std::string& path, std::uint64_t offset, std::size_t n)>;

// Installs `hook` for every thread until the guard goes; guards do not nest.
// Without one installed, the check costs one relaxed atomic load.
class ScopedFileFaults {
 public:
  explicit ScopedFileFaults(FileFaultHook hook);
  ~ScopedFileFaults();
  ScopedFileFaults(const ScopedFileFaults&) = delete;
  ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;
};

}  // namespace brivane
