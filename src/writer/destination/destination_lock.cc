#include "writer/destination/destination_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "cache/file_io.h"
#include "cache/sha256.h"
#include "writer/source_name.h"

namespace brivane {

namespace {

namespace fs = std::filesystem;

// Another writer may unlink the file between our open and our flock; each
// such loss means that writer finished, so a few rounds always suffice.
constexpr int kLockAttempts = 64;

std::string_view segment_of(std::string_view name) {
  for (const PathComponent& part : path_components(name)) {
    if (part.kind == PathComponentKind::Normal) return part.text;
  }
  return name;
}

// The lock files held in this process, as "{device}:{inode}/{name}" of the
// staging parent. flock alone keeps threads apart where the file system
// implements it; some map it onto per-process record locks (NFS), and this
// keeps threads apart there all the same.
class HeldInProcess {
 public:
  bool claim(const std::string& key) {
    const std::lock_guard<std::mutex> guard(mutex_);
    return held_.insert(key).second;
  }
  void drop(const std::string& key) {
    const std::lock_guard<std::mutex> guard(mutex_);
    held_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> held_;
};

HeldInProcess& held_in_process() {
  static auto* held = new HeldInProcess();  // never destroyed: in use until exit
  return *held;
}

// The claim key of `name` in the open directory, or empty when it cannot be
// told (then flock alone decides).
std::string claim_key(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name;
}

int open_parent(const fs::path& staging_parent) {
  return ::open(staging_parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether `fd` is still the file the directory lists under `name`: a holder
// unlinks the file before releasing it, so a lock won on an unlinked file
// is worthless.
bool still_linked(int dir_fd, const std::string& name, int fd) {
  struct stat held {};
  struct stat listed {};
  if (::fstat(fd, &held) != 0) return false;
  if (::fstatat(dir_fd, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return held.st_dev == listed.st_dev && held.st_ino == listed.st_ino;
}

enum class Attempt { Locked, Held, Lost, Failed, Absent };

// One open-and-lock round. `fd` is set only when Locked.
Attempt try_lock(int dir_fd, const std::string& name, bool create, int* fd, int* error) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  const int opened = ::openat(dir_fd, name.c_str(), flags, 0666);
  if (opened < 0) {
    *error = errno;
    return errno == ENOENT && !create ? Attempt::Absent : Attempt::Failed;
  }
  if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
    *error = errno;
    ::close(opened);
    return *error == EWOULDBLOCK ? Attempt::Held : Attempt::Failed;
  }
  if (!still_linked(dir_fd, name, opened)) {
    ::close(opened);
    return Attempt::Lost;
  }
  *fd = opened;
  return Attempt::Locked;
}

}  // namespace

std::string lock_file_name(std::string_view name) {
  const std::string_view segment = segment_of(name);
  constexpr std::string_view kPrefix = ".";
  constexpr std::string_view kSuffix = ".lock";
  if (segment.size() + kPrefix.size() + kSuffix.size() <= NAME_MAX) {
    return std::string(kPrefix) + std::string(segment) + std::string(kSuffix);
  }
  Sha256 digest;
  digest.update(segment.data(), segment.size());
  return std::string(kPrefix) + digest.hex_digest() + std::string(kSuffix);
}

DestinationLock::DestinationLock(int dir_fd, int fd, std::string file_name, std::string claim)
    : dir_fd_(dir_fd), fd_(fd), file_name_(std::move(file_name)), claim_(std::move(claim)) {}

DestinationLock::DestinationLock(DestinationLock&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      file_name_(std::move(other.file_name_)),
      claim_(std::move(other.claim_)) {
  other.claim_.clear();
}

DestinationLock& DestinationLock::operator=(DestinationLock&& other) noexcept {
  if (this != &other) {
    release();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    file_name_ = std::move(other.file_name_);
    claim_ = std::move(other.claim_);
    other.claim_.clear();
  }
  return *this;
}

DestinationLock::~DestinationLock() { release(); }

void DestinationLock::release() noexcept {
  if (fd_ >= 0) {
    // Unlinked while still held: whoever opened this file meanwhile sees
    // that it is gone once it gets the lock, and starts over.
    (void)::unlinkat(dir_fd_, file_name_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
  }
  if (!claim_.empty()) {
    held_in_process().drop(claim_);
    claim_.clear();
  }
  if (dir_fd_ >= 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
}

Result<DestinationLock> DestinationLock::acquire(const fs::path& staging_parent, std::string_view name,
                                                 const fs::path& destination) {
  std::error_code created;
  fs::create_directories(staging_parent, created);  // mode 0777 before the umask
  if (created) return ModuleError::io_errno(created.value());
  const int dir_fd = open_parent(staging_parent);
  if (dir_fd < 0) {
    const int error = errno;
    struct stat st {};
    if (::lstat(staging_parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return ModuleError::invalid_argument("staging parent is a symbolic link, not a directory: " +
                                           path_text(staging_parent));
    }
    return ModuleError::io_errno(error);
  }
  std::string file_name = lock_file_name(name);
  // Owns the directory and the in-process claim until a lock is made of them.
  DestinationLock pending(dir_fd, -1, file_name, claim_key(dir_fd, file_name));
  const auto held = [&] {
    return ModuleError::invalid_argument("another writer holds the cache destination " + path_text(destination));
  };
  if (!pending.claim_.empty() && !held_in_process().claim(pending.claim_)) {
    pending.claim_.clear();  // someone else's claim
    return held();
  }
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int error = 0;
    switch (try_lock(dir_fd, file_name, true, &pending.fd_, &error)) {
      case Attempt::Locked:
        return pending;
      case Attempt::Lost:
        continue;
      case Attempt::Held:
        return held();
      case Attempt::Failed:
      case Attempt::Absent:
        return ModuleError::io_errno(error);
    }
  }
  return held();
}

void DestinationLock::discard_stale(const fs::path& staging_parent, std::string_view name) {
  const int dir_fd = open_parent(staging_parent);
  if (dir_fd < 0) return;
  std::string file_name = lock_file_name(name);
  DestinationLock stale(dir_fd, -1, file_name, claim_key(dir_fd, file_name));
  if (stale.claim_.empty() || !held_in_process().claim(stale.claim_)) {
    stale.claim_.clear();
    return;
  }
  int error = 0;
  (void)try_lock(dir_fd, file_name, false, &stale.fd_, &error);
  // Going out of scope removes the file when the lock was won.
}

}  // namespace brivane
