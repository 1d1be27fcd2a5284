// The JSON object embedded in a shard record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/embedded_metadata.h"
#include "fuzz_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const brivane::MetadataSchema schema = brivane::fuzz::seed_schema();
  static const brivane::MetadataSchema empty_schema;
  const std::string_view json(reinterpret_cast<const char*>(data), size);

  auto row = brivane::decode_embedded_metadata(json, schema);
  if (row.ok()) {
    // A decoded row is typed by the schema and re-encodes to a row that decodes alike.
    if (row->size() != schema.size()) __builtin_trap();
    for (std::size_t j = 0; j < schema.size(); ++j) {
      if (brivane::kind_of((*row)[j]) != schema[j].kind) __builtin_trap();
    }
    std::string again;
    brivane::append_embedded_metadata(again, schema, *row);
    if (again.size() != brivane::embedded_metadata_size(schema, *row)) __builtin_trap();
    auto reread = brivane::decode_embedded_metadata(again, schema);
    if (!reread.ok() || reread->size() != row->size()) __builtin_trap();
  }
  (void)brivane::decode_embedded_metadata(json, empty_schema);

  // A schema too wide to scan per key, so keys are looked up by hash; it
  // repeats a name, which always means its first field.
  static const brivane::MetadataSchema wide = [] {
    brivane::MetadataSchema fields = brivane::fuzz::seed_schema();
    for (int k = 0; k < 16; ++k) fields.push_back({"f" + std::to_string(k), brivane::MetadataKind::Int});
    fields.push_back({"i", brivane::MetadataKind::Bool});
    return fields;
  }();
  auto wide_row = brivane::decode_embedded_metadata(json, wide);
  if (wide_row.ok()) __builtin_trap();  // the repeated name's second field can never be given
  return 0;
}
