// Removing a staging directory: only one that holds nothing but what a cache
// writer puts there, and without ever following a symbolic link, so that a
// user's own directory at the staging path, or a link to one, is never
// emptied.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "cache/format.h"
#include "cache/file_io.h"
#include "writer/destination/destination.h"

namespace brivane {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kCacheFiles = {kIndexFileName, kMetadataFileName, kManifestFileName};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What a directory entry is, not following a link.
enum class Entry { Missing, Link, Directory, File, Other };

Result<Entry> entry_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry::Missing;
    return ModuleError::io_errno(errno);
  }
  if (S_ISLNK(st.st_mode)) return Entry::Link;
  if (S_ISDIR(st.st_mode)) return Entry::Directory;
  if (S_ISREG(st.st_mode)) return Entry::File;
  return Entry::Other;
}

bool is_cache_file_name(std::string_view name) {
  return std::find(kCacheFiles.begin(), kCacheFiles.end(), name) != kCacheFiles.end();
}

// The names in a directory, without "." and "..". Takes over `fd`.
Result<std::vector<std::string>> list_directory(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return ModuleError::io_errno(error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return ModuleError::io_errno(error);
  return names;
}

// `entry`, when given, is what gave the path away.
ModuleError not_staging(const fs::path& staging, std::string_view entry = {}) {
  std::string message = "not a staging directory, left untouched: " + path_text(staging);
  if (!entry.empty()) message += " (it holds " + std::string(entry) + ")";
  return ModuleError::invalid_argument(std::move(message));
}

// What removing a recognised staging directory unlinks, in order.
struct RemovalPlan {
  std::vector<std::string> shard_entries;  // inside shards/
  bool shards_is_directory = false;
  std::vector<std::string> top_entries;  // links and files directly inside, "shards" when a link
};

// Every entry must be one a writer makes: the cache files (never
// directories) and shards/, a directory of shard files or a link. Nothing is
// removed before the whole tree has been looked at.
Result<RemovalPlan> plan_removal(int staging_fd, const fs::path& staging) {
  RemovalPlan plan;
  const int listing_fd = ::openat(staging_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return ModuleError::io_errno(errno);
  BRV_ASSIGN_OR_RETURN(std::vector<std::string> names, list_directory(listing_fd));
  for (const std::string& name : names) {
    BRV_ASSIGN_OR_RETURN(Entry entry, entry_at(staging_fd, name.c_str()));
    if (entry == Entry::Missing) continue;
    if (name == kShardsDirName && entry == Entry::Directory) {
      plan.shards_is_directory = true;
      continue;
    }
    const bool ours = (name == kShardsDirName && entry == Entry::Link) ||
                      (is_cache_file_name(name) && (entry == Entry::File || entry == Entry::Link));
    if (!ours) return not_staging(staging, name);
    plan.top_entries.push_back(name);
  }
  if (plan.shards_is_directory) {
    const int shards_fd = ::openat(staging_fd, std::string(kShardsDirName).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (shards_fd < 0) return ModuleError::io_errno(errno);
    Fd shards(shards_fd);
    const int listing = ::openat(shards.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return ModuleError::io_errno(errno);
    BRV_ASSIGN_OR_RETURN(std::vector<std::string> shard_names, list_directory(listing));
    for (const std::string& name : shard_names) {
      BRV_ASSIGN_OR_RETURN(Entry entry, entry_at(shards.get(), name.c_str()));
      if (entry == Entry::Missing) continue;
      if (!is_shard_file_name(name) || !(entry == Entry::File || entry == Entry::Link)) {
        return not_staging(staging, std::string(kShardsDirName) + "/" + name);
      }
      plan.shard_entries.push_back(name);
    }
  }
  return plan;
}

Status unlink_entry(int dir_fd, const std::string& name, int flags) {
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT) return ModuleError::io_errno(errno);
  return ok_status();
}

Status carry_out(int staging_fd, const RemovalPlan& plan) {
  if (plan.shards_is_directory) {
    const int shards_fd = ::openat(staging_fd, std::string(kShardsDirName).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (shards_fd < 0) return ModuleError::io_errno(errno);
    Fd shards(shards_fd);
    for (const std::string& name : plan.shard_entries) BRV_TRY(unlink_entry(shards.get(), name, 0));
    BRV_TRY(unlink_entry(staging_fd, std::string(kShardsDirName), AT_REMOVEDIR));
  }
  for (const std::string& name : plan.top_entries) BRV_TRY(unlink_entry(staging_fd, name, 0));
  return ok_status();
}

}  // namespace

Status remove_staging(const fs::path& staging) {
  const fs::path dir = named_directory(staging);
  fs::path parent = dir.parent_path();
  if (parent.empty()) parent = ".";
  const std::string name = dir.filename().native();

  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent_fd < 0) {
    const int error = errno;
    if (error == ENOENT) return ok_status();  // nothing staged under a missing parent
    struct stat st {};
    if (::lstat(parent.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return ModuleError::invalid_argument("staging parent is a symbolic link, not a directory: " + path_text(parent));
    }
    return ModuleError::io_errno(error);
  }
  Fd parent_dir(parent_fd);
  BRV_ASSIGN_OR_RETURN(Entry entry, entry_at(parent_dir.get(), name.c_str()));
  switch (entry) {
    case Entry::Missing:
      return ok_status();
    case Entry::Link:
      return unlink_entry(parent_dir.get(), name, 0);  // the link itself, never its target
    case Entry::File:
    case Entry::Other:
      return not_staging(dir);
    case Entry::Directory:
      break;
  }
  const int staging_fd = ::openat(parent_dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (staging_fd < 0) return ModuleError::io_errno(errno);
  Fd staging_dir(staging_fd);
  BRV_ASSIGN_OR_RETURN(RemovalPlan plan, plan_removal(staging_dir.get(), dir));
  BRV_TRY(carry_out(staging_dir.get(), plan));
  return unlink_entry(parent_dir.get(), name, AT_REMOVEDIR);
}

}  // namespace brivane
