/*
 * Decides, for each source, whether its existing cache is reused, its destination is refused, or a
 * fresh staging directory is prepared under a destination lock. Callers use prepare_destination
 * first, write into the staging path while the StagedDestination keeps the lock, then call
 * publish_cache, and drop the lock after publishing or cleaning up.
 */
#include "writer/destination/destination.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cache/format.h"
#include "cache/file_io.h"
#include "cache/open_cache.h"

namespace brivane {

std::string join_path(std::string_view left, std::string_view part) {
  std::string out;
  out.reserve(left.size() + 1 + part.size());
  out.append(left);
  // For example, "base" and "src" give "base/src", "base/" gives the same, and an empty left gives
  // just "src".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(part);
  return out;
}

std::filesystem::path named_directory(const std::filesystem::path& path) {
  std::string text = path.native();
  for (;;) {
    // The loop strips repeatedly, so "c/./." becomes "c/." and then "c"; the size guards keep "/"
    // and "/." from being cut to nothing.
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      break;
    }
  }
  return text;
}

DestinationPlan prepare_destination(std::string_view base_cache_dir, const std::string& name, bool reuse_existing,
                                    bool validate_cache) {
  std::filesystem::path destination = join_path(base_cache_dir, name);
  const std::filesystem::path staging_parent = join_path(base_cache_dir, kStagingDirName);
  // A reused destination needs no lock or staging, but a lock file left by a dead writer is
  // cleared first.
  if (reuse_existing && path_exists(destination)) {
    // A writer killed after its publish left its lock file behind.
    DestinationLock::discard_stale(staging_parent, name);
    if (validate_cache) {
      auto opened = open_cache(destination, true);
      if (!opened.ok()) return SourceResult::failed(name, opened.error().text());
    }
    return SourceResult::succeeded(name, path_text(destination));
  }
  std::filesystem::path staging = join_path(staging_parent.native(), name);
  // Without reuse, an existing destination is refused rather than overwritten.
  if (path_exists(destination)) {
    return SourceResult::failed(name, "cache path already exists: " + path_text(destination));
  }
  // Removing the staging path before holding the lock could delete files that another writer is
  // still staging.
  Result<DestinationLock> lock = DestinationLock::acquire(staging_parent, name, destination);
  if (!lock.ok()) return SourceResult::failed(name, lock.error().text());
  if (Status removed = remove_staging(staging); !removed.ok()) {
    return SourceResult::failed(name, removed.error().text());
  }
  return StagedDestination{std::move(destination), std::move(staging), std::move(lock).value()};
}

Status publish_cache(const std::filesystem::path& staging, const std::filesystem::path& destination) {
  if (std::rename(named_directory(staging).c_str(), named_directory(destination).c_str()) != 0) {
    // errno is read right after the failed rename, before any other call can change it.
    return ModuleError::io_errno(errno);
  }
  return ok_status();
}

std::string with_cleanup_note(std::string failure, const Status& cleanup) {
  // For example, failure "bad header" with cleanup error "busy" gives "bad header; cleanup failed:
  // busy".
  if (cleanup.ok()) return failure;
  failure += "; cleanup failed: ";
  failure += cleanup.error().text();
  return failure;
}

}  // namespace brivane
