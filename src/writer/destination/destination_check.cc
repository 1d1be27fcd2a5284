/*
 * Checks the base cache directory text and detects two sources that would share one cache
 * destination. One DestinationSet is kept across add calls, each adding one name's destination.
 */
#include "writer/destination/destination_check.h"

#include "writer/destination/destination.h"

namespace brivane {

Status check_base_cache_dir(std::string_view base_cache_dir) {
  if (base_cache_dir.find('\0') != std::string_view::npos) {
    return ModuleError::invalid_argument("base_cache_dir must not contain a NUL character");
  }
  return ok_status();
}

Status DestinationSet::add(std::string_view base_cache_dir, std::string_view name) {
  std::string destination = join_path(base_cache_dir, name);
  Key key;
  // The key keeps each component's kind and text, so two destinations collide when these lists
  // match, not when their raw strings do.
  for (const PathComponent& part : path_components(destination)) key.emplace_back(part.kind, std::string(part.text));
  // The set's insert reports false for a key it already holds, which marks the duplicate.
  if (!seen_.insert(std::move(key)).second) {
    return ModuleError::invalid_argument("duplicate generated cache path: " + destination);
  }
  return ok_status();
}

}  // namespace brivane
