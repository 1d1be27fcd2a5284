// The on-disk layout of a cache, in one place: the names of its files, the
// shard naming rule, the record header and the index row. docs/format.md
// describes the same layout in prose. Nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brivane {

// ---- Format version -------------------------------------------------------

// Written into every manifest; the only version a reader accepts.
inline constexpr std::uint32_t kFormatVersion = 2;

// ---- Names ----------------------------------------------------------------

// Inside a cache directory.
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kIndexFileName = "index.bin";
inline constexpr std::string_view kMetadataFileName = "metadata.arrow";
inline constexpr std::string_view kShardsDirName = "shards";

// Inside a base directory: the parent of every cache being written there.
inline constexpr std::string_view kStagingDirName = "tmp";

// "000012.bin": the shard number in decimal, zero-padded to at least six
// digits (more when the number needs them), then ".bin".
std::string shard_file_name(std::uint64_t number);
// True for a name of that form: six or more decimal digits, then ".bin".
bool is_shard_file_name(std::string_view name);

// ---- Integers -------------------------------------------------------------

// Every integer in cache files is little-endian, whatever the host is.
inline void store_u64_le(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint64_t load_u64_le(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

// ---- Shard records --------------------------------------------------------
// A record is [metadata length n: u64][n bytes of embedded JSON][payload];
// its total length lives only in the sample's index row. An lz4 payload is
// [data length: u32][one LZ4 block].

inline constexpr std::size_t kRecordHeaderSize = 8;
inline constexpr std::size_t kLz4PrefixSize = 4;

inline void store_record_header(std::uint8_t* out, std::uint64_t metadata_length) {
  store_u64_le(out, metadata_length);
}

inline std::uint64_t load_record_header(const std::uint8_t* in) { return load_u64_le(in); }

// ---- index.bin ------------------------------------------------------------
// One fixed-width row per sample, in sample order, with no header.

struct IndexRow {
  std::uint64_t shard_id = 0;
  std::uint64_t offset = 0;  // byte position of the record in its shard file
  std::uint64_t length = 0;  // byte length of the record
  bool operator==(const IndexRow&) const = default;
};

inline constexpr std::size_t kIndexRowSize = 24;

// Three little-endian u64 values: shard_id, offset, length.
void encode_index_row(const IndexRow& row, std::uint8_t* out24);
IndexRow decode_index_row(const std::uint8_t* in24);

}  // namespace brivane
