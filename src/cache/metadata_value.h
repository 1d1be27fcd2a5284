// Typed metadata values: what every sample carries besides its payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brivane {

// Stored numeric values 0-3 are part of the format; keep the order.
enum class MetadataKind : std::uint8_t { Bool = 0, Int = 1, Float = 2, String = 3 };

// "bool", "int", "float", "string".
std::string_view kind_text(MetadataKind kind);

struct MetadataField {
  std::string name;
  MetadataKind kind;
  bool operator==(const MetadataField&) const = default;
};

using MetadataSchema = std::vector<MetadataField>;

// Exactly one of Bool, Int (signed 64-bit), Float (64-bit), String (UTF-8);
// the variant index is the MetadataKind.
using MetadataValue = std::variant<bool, std::int64_t, double, std::string>;

inline MetadataKind kind_of(const MetadataValue& value) { return static_cast<MetadataKind>(value.index()); }

// One value per schema field, in schema order.
using MetadataRow = std::vector<MetadataValue>;

// Writer input: key -> value, ordered by key bytes (std::string compares
// bytewise), each key once. A sorted vector rather than a tree: a sample has a
// handful of keys, and one allocation for them all instead of one per key
// counts when samples are small and many.
class SampleMetadata {
 public:
  using value_type = std::pair<std::string, MetadataValue>;
  using const_iterator = std::vector<value_type>::const_iterator;

  SampleMetadata() = default;
  SampleMetadata(std::initializer_list<value_type> entries) {
    entries_.reserve(entries.size());
    for (const value_type& entry : entries) emplace(entry.first, entry.second);
  }

  // Adds the entry unless its key is present already (then nothing changes);
  // returns whether it was added.
  template <class Key, class Value>
  bool emplace(Key&& key, Value&& value) {
    std::string name(std::forward<Key>(key));
    auto at = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const value_type& entry, const std::string& k) { return entry.first < k; });
    if (at != entries_.end() && at->first == name) return false;
    entries_.emplace(at, std::move(name), MetadataValue(std::forward<Value>(value)));
    return true;
  }

  const_iterator find(std::string_view key) const {
    auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const value_type& entry, std::string_view k) { return entry.first < k; });
    return at != entries_.end() && at->first == key ? at : entries_.end();
  }

  void reserve(std::size_t n) { entries_.reserve(n); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const SampleMetadata&) const = default;

 private:
  std::vector<value_type> entries_;
};

}  // namespace brivane
