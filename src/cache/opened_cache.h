// A cache directory after its manifest, files and index have been checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cache/format.h"
#include "cache/manifest.h"
#include "cache/metadata_value.h"
#include "cache/shard_reader_cache.h"
#include "cache/shard_supply.h"

namespace brivane {

// Read-only once open_cache returns, except the metadata rows, which sit
// behind rows_mutex and go at most once from empty to filled.
struct OpenedCache {
  Manifest manifest;
  std::vector<IndexRow> index;  // one row per sample, in sample order
  std::filesystem::path dir;    // as passed to open_cache, not resolved
  bool validate = false;        // reads compare embedded metadata with the table
  // Closes every thread's readers of shard_files when the cache goes.
  ShardFileOwner shard_owner;
  std::vector<ShardFile> shard_files;  // dir/shards/name per manifest shard, owned by shard_owner
  // Set when the shards are fetched on demand (a cache on object storage):
  // every shard read is then bracketed by acquire and release.
  std::shared_ptr<ShardSupply> supply;

  mutable std::mutex rows_mutex;
  // The rows of metadata.arrow: filled at open when validating, otherwise
  // loaded by the first validating read that needs them.
  mutable std::optional<std::vector<MetadataRow>> rows;
  // Set when an update of `rows` was cut short while holding the lock; every
  // later user then fails with WorkerFailed.
  mutable bool rows_poisoned = false;

  std::uint64_t sample_count() const { return index.size(); }
};

}  // namespace brivane
