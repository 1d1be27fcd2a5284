/*
 * Names shard files and converts index rows to and from their 24-byte little-endian form.
 */
#include "cache/format.h"

#include <algorithm>
#include <cstdio>

namespace brivane {

std::string shard_file_name(std::uint64_t number) {
  char name[32];
  // 32 bytes hold any u64 in decimal plus the suffix. 12 gives 000012.bin and 1234567 gives
  // 1234567.bin.
  std::snprintf(name, sizeof name, "%06llu.bin", static_cast<unsigned long long>(number));
  return name;
}

bool is_shard_file_name(std::string_view name) {
  constexpr std::string_view kExtension = ".bin";
  if (!name.ends_with(kExtension)) return false;
  const std::string_view number = name.substr(0, name.size() - kExtension.size());
  // Any digit string of six or more digits is accepted, so 0000012.bin passes as well as
  // 000012.bin.
  return number.size() >= 6 &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void encode_index_row(const IndexRow& row, std::uint8_t* out24) {
  store_u64_le(out24, row.shard_id);
  store_u64_le(out24 + 8, row.offset);
  store_u64_le(out24 + 16, row.length);
}

IndexRow decode_index_row(const std::uint8_t* in24) {
  return IndexRow{load_u64_le(in24), load_u64_le(in24 + 8), load_u64_le(in24 + 16)};
}

}  // namespace brivane
