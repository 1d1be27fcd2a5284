// A record's payload made ahead of its append, away from the writing thread.
// The LZ4 output is fixed by its input, so where it is made changes no byte;
// whatever goes wrong ahead is left for the append, which then does the work
// itself and reports the failure in its usual place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cache/sample_bytes.h"

namespace brivane {

struct PayloadEncoding {
  bool lz4_wanted = false;  // set by whoever hands the sample on
  bool lz4_done = false;    // the bytes now hold the lz4 payload, not the data
  std::uint32_t data_length = 0;         // of the data, once done (lz4 data is shorter than 2 GiB)
  std::chrono::nanoseconds compression{0};  // what encoding cost, wherever it ran
  // Where the payload was made when the bytes do not hold it: memory shared by
  // many samples (their run's), which outlives the append. Null otherwise.
  const std::uint8_t* made = nullptr;
  std::size_t made_length = 0;
};

// Makes the lz4 payloads of `count` samples, those of `bytes[i]` wanted by
// `encodings[i]`, back to back in one new buffer, which is returned; each
// made payload is marked in its encoding. A sample whose payload cannot be
// made is left for its append. Null when nothing was made.
std::unique_ptr<std::uint8_t[]> encode_payloads_ahead(const SampleBytes* const* bytes, PayloadEncoding* const* encodings,
                                                      std::size_t count) noexcept;

// Replaces `bytes` by their lz4 payload when that is wanted and not done yet;
// on any failure leaves both unchanged.
void encode_payload_ahead(SampleBytes& bytes, PayloadEncoding& encoding) noexcept;

}  // namespace brivane
