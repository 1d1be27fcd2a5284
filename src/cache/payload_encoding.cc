/*
 * Makes the LZ4 payloads of samples ahead of their append, either one sample replacing its own
 * bytes or many packed into one new buffer. Both functions are noexcept; a failure only leaves the
 * encoding unmarked, so the append later does the work itself. A made payload sets lz4_done,
 * data_length and the time spent.
 */
#include "cache/payload_encoding.h"

#include <new>

#include "cache/lz4_payload.h"

namespace brivane {

void encode_payload_ahead(SampleBytes& bytes, PayloadEncoding& encoding) noexcept {
  if (!encoding.lz4_wanted || encoding.lz4_done) return;
  const std::size_t n = bytes.size();
  // Samples above kLz4MaxDataSize are left for the append.
  if (n > kLz4MaxDataSize) return;
  try {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t room = lz4_max_payload_size(n);
    // A failed allocation returns quietly instead of throwing.
    std::unique_ptr<std::uint8_t[]> payload(new (std::nothrow) std::uint8_t[room]);
    if (!payload) return;
    Result<std::size_t> length = write_lz4_payload(payload.get(), bytes.data(), n);
    if (!length.ok()) return;
    // The new bytes own the payload buffer but expose only the written length, not the whole
    // worst-case room.
    bytes = SampleBytes(std::move(payload), length.value());
    encoding.lz4_done = true;
    encoding.data_length = static_cast<std::uint32_t>(n);
    encoding.compression = std::chrono::steady_clock::now() - started;
  } catch (...) {
    // An error text that could not be allocated: the append tries again.
  }
}

std::unique_ptr<std::uint8_t[]> encode_payloads_ahead(const SampleBytes* const* bytes, PayloadEncoding* const* encodings,
                                                      std::size_t count) noexcept {
  auto wanted = [&](std::size_t i) {
    return encodings[i]->lz4_wanted && !encodings[i]->lz4_done && bytes[i]->size() <= kLz4MaxDataSize;
  };
  // The first pass sums worst-case sizes, so a single allocation holds every payload.
  std::size_t room = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (wanted(i)) room += lz4_max_payload_size(bytes[i]->size());
  }
  if (room == 0) return nullptr;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[room]);
  if (!buffer) return nullptr;
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!wanted(i)) continue;
    const std::size_t n = bytes[i]->size();
    const auto started = std::chrono::steady_clock::now();
    std::size_t length = 0;
    try {
      Result<std::size_t> written = write_lz4_payload(buffer.get() + used, bytes[i]->data(), n);
      // A failed sample leaves used unchanged; the next payload reuses its reserved room, so the
      // total still fits.
      if (!written.ok()) continue;
      length = written.value();
    } catch (...) {
      continue;  // an error text that could not be allocated: the append tries again
    }
    PayloadEncoding& encoding = *encodings[i];
    encoding.lz4_done = true;
    encoding.data_length = static_cast<std::uint32_t>(n);
    // made points into the returned buffer, which the caller must keep alive until the append.
    encoding.made = buffer.get() + used;
    encoding.made_length = length;
    encoding.compression = std::chrono::steady_clock::now() - started;
    // Payloads sit back to back: with lengths 10 and 20, the second starts at offset 10.
    used += length;
  }
  return buffer;
}

}  // namespace brivane
