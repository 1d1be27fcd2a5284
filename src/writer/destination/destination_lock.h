// The claim a writer holds on one cache destination while it stages and
// publishes it, so that two writers of one destination (threads or
// processes) never share a staging directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace brivane {

// An exclusive flock(2) on a lock file beside the staging directory, in the
// staging parent. flock belongs to the open file description, so two threads
// of one process exclude each other as two processes do, and the kernel
// drops the lock when its holder dies: a killed writer never blocks later
// ones. The holder removes the file before it lets go. Within the process a
// claim on the file keeps threads apart even where flock would not.
class DestinationLock {
 public:
  DestinationLock() = default;  // holds nothing
  DestinationLock(DestinationLock&& other) noexcept;
  DestinationLock& operator=(DestinationLock&& other) noexcept;
  DestinationLock(const DestinationLock&) = delete;
  DestinationLock& operator=(const DestinationLock&) = delete;
  ~DestinationLock();

  // Takes the lock of the source `name` (one plain path segment, as accepted
  // by check_source_name) without waiting, creating `staging_parent` when
  // missing. A staging parent that is a symbolic link is refused
  // (InvalidArgument naming it); a lock that another writer holds fails with
  // InvalidArgument "another writer holds the cache destination {path}".
  static Result<DestinationLock> acquire(const std::filesystem::path& staging_parent, std::string_view name,
                                         const std::filesystem::path& destination);

  // Removes the lock file of `name` left by a writer that is gone, if there
  // is one and nobody holds it. Creates nothing; failures are ignored.
  static void discard_stale(const std::filesystem::path& staging_parent, std::string_view name);

  bool held() const { return fd_ >= 0; }

 private:
  DestinationLock(int dir_fd, int fd, std::string file_name, std::string claim);
  void release() noexcept;

  int dir_fd_ = -1;  // the staging parent, where the file is unlinked from
  int fd_ = -1;
  std::string file_name_;
  std::string claim_;  // this process's claim on the file, dropped last
};

// The lock file's name in the staging parent: ".{segment}.lock", or the
// segment's SHA-256 in place of a segment too long for that to fit NAME_MAX.
std::string lock_file_name(std::string_view name);

}  // namespace brivane
