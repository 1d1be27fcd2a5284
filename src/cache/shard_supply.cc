/*
 * Keeps one process-wide map from cache directory to its supply, under one mutex; registering
 * replaces any earlier supply of that directory, and unregistering removes an entry only while it
 * is still the caller's.
 */
#include "cache/shard_supply.h"

#include <map>
#include <mutex>
#include <string>

namespace brivane {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ShardSupply>> supplies;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: workers may look up while the process exits
  return *instance;
}

// Lexically normalized, so "a/./b" and "a/b" share an entry; links are not resolved.
std::string key_of(const std::filesystem::path& dir) { return dir.lexically_normal().native(); }

}  // namespace

void register_shard_supply(const std::filesystem::path& dir, std::shared_ptr<ShardSupply> supply) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.supplies[key_of(dir)] = std::move(supply);
}

void unregister_shard_supply(const std::filesystem::path& dir, const ShardSupply* supply) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.supplies.find(key_of(dir));
  // The pointer check stops a supply replaced by a later registration from removing its successor.
  if (it != r.supplies.end() && it->second.get() == supply) r.supplies.erase(it);
}

std::shared_ptr<ShardSupply> find_shard_supply(const std::filesystem::path& dir) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.supplies.find(key_of(dir));
  return it == r.supplies.end() ? nullptr : it->second;
}

}  // namespace brivane
