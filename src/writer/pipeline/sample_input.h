// One sample pulled from a source, in native form. Moved through the write
// pipeline, never copied.
#pragma once

#include "cache/metadata_value.h"
#include "cache/payload_encoding.h"
#include "cache/sample_bytes.h"

namespace brivane {

struct SampleInput {
  SampleBytes data;
  SampleMetadata metadata;  // ordered by key bytes
  PayloadEncoding encoding;  // the lz4 payload may be made on the relaying worker
};

// What a relay job does to a sample on its worker: encode its payload ahead
// when that was asked for.
inline void prepare_on_worker(SampleInput& sample) noexcept { encode_payload_ahead(sample.data, sample.encoding); }

}  // namespace brivane
