/*
 * Splits a POSIX path into typed components and uses that split to decide whether a source name is
 * one plain directory name. check_source_name adds the empty-name case and turns a rejection into
 * InvalidArgument.
 */
#include "writer/source_name.h"

namespace brivane {

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> out;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back({PathComponentKind::Root, {}});
    pos = 1;
  }
  // first is false once Root is pushed, so "/." yields only Root.
  bool first = out.empty();
  // Using <= also visits the text after the last slash. For example, "./a/" gives CurDir, Normal
  // "a", and then an empty part that is skipped.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      out.push_back({PathComponentKind::ParentDir, {}});
    } else if (part == ".") {
      if (first) out.push_back({PathComponentKind::CurDir, {}});
    } else if (!part.empty()) {
      out.push_back({PathComponentKind::Normal, part});
    }
    first = false;
    pos = end + 1;
  }
  return out;
}

bool is_plain_segment(std::string_view name) {
  // The NUL check runs before splitting, because a NUL would otherwise pass inside a Normal
  // component.
  if (name.find('\0') != std::string_view::npos) return false;
  auto parts = path_components(name);
  // For example, ".." gives ParentDir and "./a" gives two components, so both fail. "" gives no
  // components; check_source_name rejects it earlier with its own message.
  return parts.size() == 1 && parts.front().kind == PathComponentKind::Normal;
}

Status check_source_name(std::string_view name) {
  if (name.empty()) return ModuleError::invalid_argument("CacheSource.name must not be empty");
  if (!is_plain_segment(name)) return ModuleError::invalid_argument("CacheSource.name must be a plain path segment");
  return ok_status();
}

}  // namespace brivane
