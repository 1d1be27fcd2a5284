// Where the shard files of a cache come from when they are not simply on
// local disk: a supply makes a shard local (and verified) on demand and keeps
// it there while it is in use. Readers call acquire before reading a shard
// and release after; the read-ahead tells it which shards come next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "runtime/error.h"

namespace brivane {

class ShardSupply {
 public:
  virtual ~ShardSupply() = default;

  // Waits until shard `shard_id` of the cache is present at its local path
  // and verified, and keeps it there until the matching release. A shard
  // that cannot be had fails with an error naming it.
  virtual Status acquire(std::uint64_t shard_id) = 0;
  virtual void release(std::uint64_t shard_id) = 0;

  // Shard `shard_id` will be read soon: start fetching it if it is missing,
  // and keep it rather than shards not hinted since.
  virtual void hint(std::uint64_t shard_id) = 0;
  // Bytes of hinted shards not yet read that the supply can hold without
  // evicting one of them for another: how far ahead a reader may hint.
  virtual std::uint64_t ahead_bytes() const = 0;
};

// Holds an acquired shard for one scope.
class ShardUse {
 public:
  ShardUse() = default;
  ShardUse(const ShardUse&) = delete;
  ShardUse& operator=(const ShardUse&) = delete;
  ~ShardUse() {
    if (supply_ != nullptr) supply_->release(shard_);
  }

  // Acquires `shard_id` from `supply` (a null supply: a local cache, nothing to do).
  Status take(ShardSupply* supply, std::uint64_t shard_id) {
    if (supply == nullptr) return ok_status();
    BRV_TRY(supply->acquire(shard_id));
    supply_ = supply;
    shard_ = shard_id;
    return ok_status();
  }

 private:
  ShardSupply* supply_ = nullptr;
  std::uint64_t shard_ = 0;
};

// Supplies registered for local cache directories: open_cache attaches the
// one registered for its directory, if any, instead of requiring every shard
// file to be present.
void register_shard_supply(const std::filesystem::path& dir, std::shared_ptr<ShardSupply> supply);
// Removes the registration of `dir` if it is still `supply`'s.
void unregister_shard_supply(const std::filesystem::path& dir, const ShardSupply* supply);
std::shared_ptr<ShardSupply> find_shard_supply(const std::filesystem::path& dir);

}  // namespace brivane
