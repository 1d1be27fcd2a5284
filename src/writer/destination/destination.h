// Where a source's cache goes: the choice made before its samples are pulled
// (reuse, refusal or a fresh staging directory), the publishing rename and the
// removal of half-written output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/error.h"
#include "writer/destination/destination_lock.h"
#include "writer/pipeline/source_result.h"

namespace brivane {

// `left` + "/" + `part`, with no separator added after an empty `left` or one
// that already ends in "/".
std::string join_path(std::string_view left, std::string_view part);

// The source is to be written: into `staging`, then renamed to `destination`.
// `lock` keeps other writers away until this value is dropped, after the
// publish or the clean-up.
struct StagedDestination {
  std::filesystem::path destination;
  std::filesystem::path staging;
  DestinationLock lock;
};

// Either the paths to write anew, or the source's result decided already
// (reused, refused, failed validation, held by another writer or a stale
// staging path that cannot be removed).
using DestinationPlan = std::variant<StagedDestination, SourceResult>;

// The destination lock is taken before the stale staging path is looked at
// and travels with the StagedDestination.

DestinationPlan prepare_destination(std::string_view base_cache_dir, const std::string& name, bool reuse_existing,
                                    bool validate_cache);

// One rename of the finished staging directory onto the destination.
Status publish_cache(const std::filesystem::path& staging, const std::filesystem::path& destination);

// Removes what is at the staging path, if anything: a symbolic link itself
// (never its target), or a directory holding nothing but a cache writer's
// files (the cache files and shard files under shards/), walked without
// following links. Anything else there fails with InvalidArgument naming
// the path, and nothing is removed; a staging parent that is a symbolic link
// likewise. Io when a removal fails.
Status remove_staging(const std::filesystem::path& staging);

// The directory a path names, without the trailing "/" and "/." that a
// source name may carry: rename(2) and rmdir(2) refuse a last component ".".
std::filesystem::path named_directory(const std::filesystem::path& path);

// The failure text of a source whose staging directory was (or failed to be)
// removed: list mode keeps the failure and appends the clean-up error.
std::string with_cleanup_note(std::string failure, const Status& cleanup);

}  // namespace brivane
