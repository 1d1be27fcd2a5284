#include "cache/payload_encoding.h"

#include <new>

#include "cache/lz4_payload.h"

namespace brivane {

void encode_payload_ahead(SampleBytes& bytes, PayloadEncoding& encoding) noexcept {
  if (!encoding.lz4_wanted || encoding.lz4_done) return;
  const std::size_t n = bytes.size();
  if (n > kLz4MaxDataSize) return;
  try {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t room = lz4_max_payload_size(n);
    std::unique_ptr<std::uint8_t[]> payload(new (std::nothrow) std::uint8_t[room]);
    if (!payload) return;
    Result<std::size_t> length = write_lz4_payload(payload.get(), bytes.data(), n);
    if (!length.ok()) return;
    bytes = SampleBytes(std::move(payload), length.value());
    encoding.lz4_done = true;
    encoding.data_length = static_cast<std::uint32_t>(n);
    encoding.compression = std::chrono::steady_clock::now() - started;
  } catch (...) {
    // An error text that could not be allocated: the append tries again.
  }
}

}  // namespace brivane
