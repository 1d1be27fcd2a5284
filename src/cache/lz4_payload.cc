/*
 * Builds and reads compressed record payloads: a 4-byte little-endian data length followed by one
 * raw LZ4 block, made with a per-thread Arrow codec. Writers size their space with
 * lz4_max_payload_size, and write_lz4_payload then checks the length, writes the prefix and
 * compresses behind it. Readers first get a buffer size from lz4_decoded_capacity, which trusts
 * the prefix only as far as the block can expand. decode_lz4_payload_into then decompresses into
 * that buffer.
 */
#include "cache/lz4_payload.h"

#include "cache/format.h"

#include <arrow/util/compression.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

namespace brivane {
namespace {

// Each input byte of an LZ4 block yields at most 255 output bytes (a match
// length continuation byte), so this bounds any block's output.
constexpr std::size_t kMaxExpansion = 255;

ModuleError decode_failure(const std::string& detail) {
  return ModuleError::invalid_cache("failed to decompress lz4 payload: " + detail);
}

// One raw-block codec per thread, made on first use: codecs are cheap to call
// but not to create, and sharing one across threads is not promised by Arrow.
Result<arrow::util::Codec*> thread_codec() {
  // Each thread builds its own codec once and keeps it until the thread ends, so the returned
  // pointer belongs to the calling thread.
  thread_local std::unique_ptr<arrow::util::Codec> codec;
  if (!codec) {
    auto created = arrow::util::Codec::Create(arrow::Compression::LZ4);
    if (!created.ok()) return ModuleError::arrow(created.status().ToString());
    codec = std::move(created).ValueUnsafe();
  }
  return codec.get();
}

std::uint32_t load_u32_le(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace

// For n 1000 the bound is 4 + 1000 + 3 + 16 = 1023 bytes.
std::size_t lz4_max_payload_size(std::size_t n) {
  // LZ4_COMPRESSBOUND, the worst case of an incompressible input.
  return kLz4PrefixSize + n + n / 255 + 16;
}

Status check_lz4_data_size(std::size_t n) {
  if (n <= kLz4MaxDataSize) return ok_status();
  return ModuleError::invalid_argument("lz4 payload too large: " + std::to_string(n) + " bytes (limit " +
                                       std::to_string(kLz4MaxDataSize) + ")");
}

Result<std::size_t> write_lz4_payload(std::uint8_t* dst, const std::uint8_t* data, std::size_t n) {
  BRV_TRY(check_lz4_data_size(n));
  BRV_ASSIGN_OR_RETURN(arrow::util::Codec * codec, thread_codec());
  // n was already checked against kLz4MaxDataSize, so it fits in the four prefix bytes.
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<std::uint8_t>(n >> (8 * i));
  // LZ4 wants a real pointer even for empty input.
  static const std::uint8_t kNothing = 0;
  // The compressor gets exactly the room behind the prefix that the caller's buffer must hold.
  const std::size_t bound = lz4_max_payload_size(n) - kLz4PrefixSize;
  auto written = codec->Compress(static_cast<std::int64_t>(n), n == 0 ? &kNothing : data,
                                 static_cast<std::int64_t>(bound), dst + kLz4PrefixSize);
  if (!written.ok()) return ModuleError::arrow(written.status().ToString());
  return kLz4PrefixSize + static_cast<std::size_t>(*written);
}

Status append_lz4_payload(std::string& out, const std::uint8_t* data, std::size_t n) {
  BRV_TRY(check_lz4_data_size(n));
  const std::size_t start = out.size();
  // Room for the worst case is reserved first and trimmed to the written length afterwards.
  out.resize(start + lz4_max_payload_size(n));
  auto written = write_lz4_payload(reinterpret_cast<std::uint8_t*>(out.data()) + start, data, n);
  if (!written.ok()) {
    out.resize(start);
    return std::move(written).error();
  }
  out.resize(start + *written);
  return ok_status();
}

Result<std::size_t> lz4_decoded_capacity(const std::uint8_t* payload, std::size_t n) {
  if (n < kLz4PrefixSize) return decode_failure("payload of " + std::to_string(n) + " bytes has no length prefix");
  const std::size_t announced = load_u32_le(payload);
  const std::size_t block = n - kLz4PrefixSize;
  // Guards the multiplication against overflow. For example, a 10-byte block with a prefix of
  // 1000000 yields a capacity of 2550.
  const std::size_t reachable = block > SIZE_MAX / kMaxExpansion ? SIZE_MAX : block * kMaxExpansion;
  return std::min({announced, reachable, static_cast<std::size_t>(INT_MAX)});
}

Result<std::size_t> lz4_decoded_capacity(const std::uint8_t* payload, std::size_t n, std::uint64_t shard_data_size) {
  BRV_ASSIGN_OR_RETURN(std::size_t capacity, lz4_decoded_capacity(payload, n));
  const std::uint32_t announced = load_u32_le(payload);
  // For example, a prefix of 5000 in a shard declaring 4096 data bytes is refused. The first
  // overload has already ensured that the prefix bytes exist.
  if (announced > shard_data_size) {
    return decode_failure("length prefix " + std::to_string(announced) + " exceeds the " +
                          std::to_string(shard_data_size) + " bytes of data its shard declares");
  }
  return capacity;
}

Result<std::size_t> decode_lz4_payload_into(const std::uint8_t* payload, std::size_t n, std::uint8_t* out,
                                            std::size_t capacity) {
  if (n < kLz4PrefixSize) return decode_failure("payload of " + std::to_string(n) + " bytes has no length prefix");
  // An empty block returns 0 before the codec is created, so empty data needs no codec.
  const std::size_t block = n - kLz4PrefixSize;
  // A block of no bytes at all holds no sequences: empty data.
  if (block == 0) return std::size_t{0};
  if (block > static_cast<std::size_t>(INT_MAX)) {
    return decode_failure("block of " + std::to_string(block) + " bytes is too large");
  }
  capacity = std::min(capacity, static_cast<std::size_t>(INT_MAX));
  BRV_ASSIGN_OR_RETURN(arrow::util::Codec * codec, thread_codec());
  std::uint8_t spare = 0;
  // When out is null, the codec is pointed at a local byte instead.
  auto decoded = codec->Decompress(static_cast<std::int64_t>(block), payload + kLz4PrefixSize,
                                   static_cast<std::int64_t>(capacity), out != nullptr ? out : &spare);
  if (!decoded.ok()) {
    return decode_failure("malformed block, or data longer than " + std::to_string(load_u32_le(payload)) +
                          " bytes");
  }
  return static_cast<std::size_t>(*decoded);
}

Result<std::vector<std::uint8_t>> decode_lz4_payload(const std::uint8_t* payload, std::size_t n) {
  BRV_ASSIGN_OR_RETURN(std::size_t capacity, lz4_decoded_capacity(payload, n));
  // The vector is zero-filled to the capped capacity, then shrunk to the decoded length, which may
  // be below the prefix.
  std::vector<std::uint8_t> data(capacity);
  BRV_ASSIGN_OR_RETURN(std::size_t length, decode_lz4_payload_into(payload, n, data.data(), data.size()));
  data.resize(length);
  return data;
}

}  // namespace brivane
