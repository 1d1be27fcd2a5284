// What the list-mode write pipeline relays: the source walk's events, its
// samples gathered into runs. Per-source events are boxed so that a relayed
// item stays small.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "writer/destination/destination.h"
#include "writer/pipeline/sample_run.h"
#include "writer/pipeline/source_result.h"

namespace brivane {

// A source decided before writing (name failure, reuse, refusal).
struct ResultReady {
  std::uint64_t position;
  SourceResult result;
};

// A source about to be pulled.
struct BeginSource {
  std::uint64_t position;
  std::string name;
  StagedDestination paths;
};

// The current source's iterator is exhausted.
struct EndSource {};

// Pulling the current source failed.
struct FailSource {
  std::string text;
};

using WriteEvent =
    std::variant<std::unique_ptr<ResultReady>, std::unique_ptr<BeginSource>, SampleRun, EndSource, FailSource>;

// A relayed run of samples is prepared on its worker; the other events need nothing.
inline void prepare_on_worker(WriteEvent& event) noexcept {
  if (SampleRun* run = std::get_if<SampleRun>(&event)) prepare_on_worker(*run);
}
inline bool needs_worker(const WriteEvent& event) {
  const SampleRun* run = std::get_if<SampleRun>(&event);
  return run != nullptr && needs_worker(*run);
}

}  // namespace brivane
