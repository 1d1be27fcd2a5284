// metadata.arrow as read from a cache directory. The reader takes a path, so
// each input goes through one file in a tmpfs directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cache/metadata_table.h"
#include "fuzz_schema.h"

namespace {

std::filesystem::path input_path() {
  const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  return std::filesystem::path(base) / ("brivane-fuzz-metadata-" + std::to_string(::getpid()) + ".arrow");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const brivane::MetadataSchema schema = brivane::fuzz::seed_schema();
  static const std::filesystem::path path = input_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) __builtin_trap();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) __builtin_trap();
  std::fclose(f);

  // A cache holds its files to the row count its index proves; here the
  // input itself bounds the claim, as an index of that many rows would.
  auto reader = brivane::MetadataFileReader::open(path);
  if (!reader.ok()) return 0;
  auto declared = reader->declared_rows();
  if (!declared.ok() || *declared > 8 * (static_cast<std::uint64_t>(size) + 1)) return 0;
  auto batches = reader->read_batches();
  if (batches.ok()) {
    auto rows = brivane::metadata_rows_from_batches(schema, *batches);
    if (rows.ok()) {
      for (const auto& row : *rows) {
        if (row.size() != schema.size()) __builtin_trap();
      }
    }
  }
  return 0;
}
