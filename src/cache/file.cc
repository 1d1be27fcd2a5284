/*
 * Opens cache files read-only and reads them only within the size fstat gave at open, asking a
 * process-wide test hook before every open and read. open() asks the hook, opens without blocking,
 * refuses anything but a regular file or directory, and records the size. read_at clamps each
 * request to that size, asks the hook, then loops over pread. read_exact_at and read_all build on
 * read_at. ScopedFileFaults sets the shared hook pointer and the flag that injected_fault reads.
 */
#include "cache/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "cache/file_io.h"

namespace brivane {

namespace {

// The installed hook: the flag keeps the check off the hot path's memory
// traffic when no test has installed one.
std::atomic<bool> faults_installed{false};
std::mutex faults_mutex;
std::shared_ptr<const FileFaultHook> faults;

std::optional<ModuleError> injected_fault(FileOp op, const std::string& path, std::uint64_t offset, std::size_t n) {
  // A cleared flag returns at once, without taking the mutex.
  if (!faults_installed.load(std::memory_order_relaxed)) return std::nullopt;
  std::shared_ptr<const FileFaultHook> hook;
  {
    std::lock_guard<std::mutex> lock(faults_mutex);
    // The pointer is copied under the lock and the hook runs outside it, so a guard destroyed
    // meanwhile cannot free the hook during the call.
    hook = faults;
  }
  // Null when a guard was destroyed between the flag load and the lock.
  if (!hook) return std::nullopt;
  return (*hook)(op, path, offset, n);
}

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
  if (auto fault = injected_fault(FileOp::Open, path.native(), 0, 0)) return std::move(*fault);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ModuleError::io_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return ModuleError::io_errno(err);
  }
  // O_NONBLOCK let a FIFO's open return at once, so it is refused here before any read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return ModuleError::invalid_cache("not a regular file: " + path_text(path));
  }
  // Regular files ignore O_NONBLOCK; cleared all the same so that reads mean
  // exactly what they say.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return ModuleError::io_errno(err);
  }
  return ReadOnlyFile(fd, path.native(), static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(std::exchange(other.size_, 0)),
      directory_(std::exchange(other.directory_, false)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = std::exchange(other.size_, 0);
    directory_ = std::exchange(other.directory_, false);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, void* out, std::size_t n) const {
  if (fd_ < 0) return ModuleError::io_errno(EBADF);
  if (directory_) return ModuleError::io_errno(EISDIR);  // what read(2) says of a directory
  // For example, with size_ 100, offset 90 and n 50 give 10, and offset 150 gives 0. The hook sees
  // this clamped length.
  n = offset < size_ ? static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset)) : 0;
  if (auto fault = injected_fault(FileOp::Read, path_, offset, n)) return std::move(*fault);
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t at = offset + done;
    // pread takes a signed off_t, so a position beyond its range is refused rather than wrapped.
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return ModuleError::io_errno(EINVAL);
    const ssize_t got = ::pread(fd_, bytes + done, n - done, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return ModuleError::io_errno(errno);
    }
    if (got == 0) break;  // the file shrank since it was opened
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Status ReadOnlyFile::read_exact_at(std::uint64_t offset, void* out, std::size_t n) const {
  BRV_ASSIGN_OR_RETURN(std::size_t got, read_at(offset, out, n));
  // A file that shrank after open yields a short count here.
  if (got != n) return ModuleError::io("failed to fill whole buffer");
  return ok_status();
}

Result<std::vector<std::uint8_t>> ReadOnlyFile::read_all() const {
  std::vector<std::uint8_t> out;
  if (directory_) return ModuleError::io_errno(EISDIR);
  // The buffer is sized to the size at open, and the resize below trims it after a shorter read.
  BRV_TRY(allocate_for_read(out, size_));
  BRV_ASSIGN_OR_RETURN(std::size_t got, read_at(0, out.data(), out.size()));
  out.resize(got);
  return out;
}

Status ReadOnlyFile::allocate_for_read(std::vector<std::uint8_t>& out, std::uint64_t n) const {
  // Where size_t is narrower than 64 bits, a size beyond max_size cannot be requested at all.
  if (n > out.max_size()) return ModuleError::out_of_memory(out_of_memory_text(n, path_));
  try {
    out.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return ModuleError::out_of_memory(out_of_memory_text(n, path_));
  }
  return ok_status();
}

std::string out_of_memory_text(std::uint64_t bytes, const std::filesystem::path& path) {
  return "out of memory allocating " + std::to_string(bytes) + " bytes to read " + path_text(path);
}

ScopedFileFaults::ScopedFileFaults(FileFaultHook hook) {
  std::lock_guard<std::mutex> lock(faults_mutex);
  faults = std::make_shared<const FileFaultHook>(std::move(hook));
  // The hook is stored before the flag, both under the lock that injected_fault takes before it
  // uses the pointer.
  faults_installed.store(true, std::memory_order_relaxed);
}

ScopedFileFaults::~ScopedFileFaults() {
  std::lock_guard<std::mutex> lock(faults_mutex);
  // Clearing the flag first lets new checks skip the lock, and a check already past the flag finds
  // the null pointer.
  faults_installed.store(false, std::memory_order_relaxed);
  faults.reset();
}

}  // namespace brivane
