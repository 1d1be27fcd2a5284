// Samples handed through the write pipeline together. One relay (a job, a
// channel send, a take-in) costs about as much as writing a small sample, so
// small samples travel in runs and that cost is paid once per run; a large
// sample travels alone, its own run of one.
//
// In the profile, `ingress_wait` stays the time of each sample's hand-off:
// near nothing for a sample that joins a run, and for the sample that
// completes one, the run's relay and the writing of earlier runs it waits on
// (or, for a run with no work for a worker, the run's own writing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "writer/pipeline/sample_input.h"

namespace brivane {

// Samples at least this large take the calling thread tens of microseconds
// to write: each is a run of its own.
inline constexpr std::size_t kLargeSample = 64 * 1024;

// A run is handed on once it holds this many samples or this many bytes of
// data: the relay's cost is spread thin, while the samples held back stay
// few (the in-flight limit counts runs). A run written at once (no work for
// a worker) stays small: its samples are still in the cache when written.
inline constexpr std::size_t kRunSamples = 64;
inline constexpr std::size_t kRunBytes = 256 * 1024;
// A run with work for a worker (lz4) is much larger: each relay wakes a
// worker, and the wake-up and the run's memory crossing to another core cost
// the calling thread about as much as the work it hands over unless spread
// over many samples (W1 lz4 on 2 cores: 0.84 s with runs of 64, 0.68 s with
// 256, 0.55-0.59 s with 1024; none: 0.48-0.53 s).
inline constexpr std::size_t kRelayedRunSamples = 16 * kRunSamples;
inline constexpr std::size_t kRelayedRunBytes = 16 * kRunBytes;

struct SampleRun {
  std::vector<SampleInput> samples;
  bool work_ahead = false;  // some sample has work for the worker (lz4)
  // The payloads made for the run's small samples, back to back: one
  // allocation for the run, freed with it, and the samples' own data left
  // to be freed by the calling thread that allocated it.
  std::unique_ptr<std::uint8_t[]> payloads;
};

// A run's samples are prepared on the worker that relays it. A run with
// nothing to do is left untouched: its samples' memory then stays with the
// calling thread that writes them.
void prepare_on_worker(SampleRun& run) noexcept;
inline bool needs_worker(const SampleRun& run) { return run.work_ahead; }

// Gathers the small samples of the calling thread into runs.
class RunGatherer {
 public:
  bool empty() const { return run_.samples.empty(); }

  // Adds `sample` to the run being gathered, and calls `hand_on(SampleRun&&)`
  // with every run that is complete: the one gathered so far when a large
  // sample comes (it goes on alone right after it), or the gathered run
  // once it is full. The first failure of `hand_on` is returned; samples
  // not handed on by then are dropped.
  template <class HandOn>
  Status add(SampleInput&& sample, HandOn& hand_on) {
    const std::size_t size = sample.data.size();
    const bool work_ahead = sample.encoding.lz4_wanted;
    if (size >= kLargeSample) {
      BRV_TRY(flush(hand_on));
      SampleRun alone;
      alone.samples.push_back(std::move(sample));
      alone.work_ahead = work_ahead;
      return hand_on(std::move(alone));
    }
    run_.work_ahead = run_.work_ahead || work_ahead;
    const std::size_t most_samples = run_.work_ahead ? kRelayedRunSamples : kRunSamples;
    if (run_.samples.capacity() == 0) run_.samples.reserve(most_samples);
    run_.samples.push_back(std::move(sample));
    bytes_ += size;
    if (run_.samples.size() >= most_samples || bytes_ >= (run_.work_ahead ? kRelayedRunBytes : kRunBytes)) {
      return flush(hand_on);
    }
    return ok_status();
  }

  // Hands on the run gathered so far, if any.
  template <class HandOn>
  Status flush(HandOn& hand_on) {
    if (run_.samples.empty()) return ok_status();
    SampleRun run = std::exchange(run_, SampleRun{});
    bytes_ = 0;
    return hand_on(std::move(run));
  }

  // Drops the samples gathered so far.
  void clear() {
    run_ = SampleRun{};
    bytes_ = 0;
  }

 private:
  SampleRun run_;
  std::size_t bytes_ = 0;
};

}  // namespace brivane
