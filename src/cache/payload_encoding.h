// A record's payload made ahead of its append, away from the writing thread.
// The LZ4 output is fixed by its input, so where it is made changes no byte;
// whatever goes wrong ahead is left for the append, which then does the work
// itself and reports the failure in its usual place.
#pragma once

#include <chrono>
#include <cstdint>

#include "cache/sample_bytes.h"

namespace brivane {

struct PayloadEncoding {
  bool lz4_wanted = false;  // set by whoever hands the sample on
  bool lz4_done = false;    // the bytes now hold the lz4 payload, not the data
  std::uint32_t data_length = 0;         // of the data, once done (lz4 data is shorter than 2 GiB)
  std::chrono::nanoseconds compression{0};  // what encoding cost, wherever it ran
};

// Replaces `bytes` by their lz4 payload when that is wanted and not done yet;
// on any failure leaves both unchanged.
void encode_payload_ahead(SampleBytes& bytes, PayloadEncoding& encoding) noexcept;

}  // namespace brivane
