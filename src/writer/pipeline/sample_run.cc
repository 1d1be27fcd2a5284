/*
 * Does a run's worker-side work: a lone sample is encoded in place, while the small samples of a
 * larger run share one payload buffer the run keeps.
 */
#include "writer/pipeline/sample_run.h"

#include <algorithm>

namespace brivane {

void prepare_on_worker(SampleRun& run) noexcept {
  if (!run.work_ahead) return;
  if (run.samples.size() == 1) {
    // A large sample alone: its payload replaces its data.
    prepare_on_worker(run.samples.front());
    return;
  }
  // Stack arrays of pointers spare the worker any allocation beyond that buffer.
  constexpr std::size_t kMost = kRelayedRunSamples;
  const SampleBytes* bytes[kMost];
  PayloadEncoding* encodings[kMost];
  const std::size_t count = std::min(run.samples.size(), kMost);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = &run.samples[i].data;
    encodings[i] = &run.samples[i].encoding;
  }
  run.payloads = encode_payloads_ahead(bytes, encodings, count);
}

}  // namespace brivane
