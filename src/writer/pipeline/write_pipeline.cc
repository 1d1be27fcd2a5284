/*
 * Drives the writing of samples into caches on the calling thread, in two modes. In list mode, the
 * source walk's events and sample runs are numbered in the order they are handed over, relayed
 * through the worker pool, and processed back in that order. A begin event opens a writer for a
 * source, and runs are appended to it. An end or fail event then finishes, publishes or fails the
 * source and stores its result in the slot at the source's position. In single mode, one source's
 * runs go through the same relay straight into one writer, and its staging directory is removed
 * unless the write was settled.
 */
#include "writer/pipeline/write_pipeline.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <string_view>
#include <type_traits>

#include "cache/file_io.h"

namespace brivane {

namespace {

using Clock = std::chrono::steady_clock;

// Relay jobs are submitted once per event or run; at this size they live
// inside the job itself, so relaying allocates nothing.
static_assert(sizeof(RelayJob<WriteEvent>) <= 112 && sizeof(RelayJob<SampleRun>) <= 112);
// Both the prompt and the non-prompt job are checked, since hand-offs submit either kind.
static_assert(sizeof(RelayJob<WriteEvent, false>) <= 112 && sizeof(RelayJob<SampleRun, false>) <= 112);

// What the core allocates as a source grows (rows, index, metadata texts)
// running short ends the call as MemoryError instead of unwinding through
// the pipeline.
ModuleError out_of_memory_writing(std::string_view source) {
  return ModuleError::out_of_memory("out of memory while writing source '" + std::string(source) + "'");
}

// The staging directory is removed; single mode reports a failed removal
// instead of the failure that caused it.
ModuleError cleaned_up(const std::filesystem::path& staging, ModuleError failure) {
  // For example, when a writer could not be created and its staging directory could not be removed
  // either, the removal's error is reported and the creation error is lost.
  Status removed = remove_staging(staging);
  if (!removed.ok()) return std::move(removed).error();
  return failure;
}

// With lz4, every payload is made on the worker that relays its run: a large
// sample's in place of its data, the small ones of a run together in one
// buffer of the run's (sample_run.h), so that no allocation crosses threads
// per sample.
void ask_compression_ahead(const WriteContext& context, SampleInput& sample) {
  // Only lz4 sets this flag. With any other algorithm no run has work for a worker, so when
  // nothing is out a run is written at once instead of being relayed.
  sample.encoding.lz4_wanted = context.lz4_ahead();
}

// A failure raised by a signal handler while the writer waited for its
// workers (the shard hashing): the same as one raised while waiting for a
// relayed item, so it is the pipeline's failure, not only the source's.
bool from_signal_check(const ModuleError& error) {
  // These three kinds end the whole call; any other failure of a source stays that source's own.
  const ErrorKind kind = error.kind();
  return kind == ErrorKind::PythonInterrupt || kind == ErrorKind::PythonExit || kind == ErrorKind::PythonError;
}

Result<CacheWriter> create_writer(const WriteContext& context, const std::filesystem::path& staging,
                                  const std::string& name) {
  const WriterConfig& config = *context.config;
  Result<CacheWriter> writer = CacheWriter::create(staging, name, config.max_shard_bytes, config.shard_compression,
                                                   context.pool, context.check_signals);
  // Stage timings are collected only when the profiler is on.
  if (writer.ok()) writer.value().time_stages(context.profiler->enabled());
  return writer;
}

}  // namespace

std::uint64_t WriteContext::in_flight_limit() const {
  // For example, 8 workers and a prefetch size of 3 allow 3 relayed items out at once; a prefetch
  // size of 0 still allows 1.
  return std::max<std::uint64_t>(1, std::min(num_workers, config->prefetch_size));
}

bool WriteContext::lz4_ahead() const { return config->shard_compression.algo == CompressionAlgo::Lz4; }

void record_append(Profiler& profiler, std::string_view source, const AppendResult& appended) {
  if (!profiler.enabled()) return;
  profiler.record(source, ProfileStage::metadata_validate, appended.metadata_validate, 0);
  profiler.record(source, ProfileStage::compression, appended.compression, appended.data_length);
  profiler.record(source, ProfileStage::record_encode, appended.record_encode, appended.record_length);
  profiler.record(source, ProfileStage::disk_write, appended.disk_write, appended.record_length);
}

void record_finish(Profiler& profiler, std::string_view source, const FinishedCache& finished) {
  if (!profiler.enabled()) return;
  // Disk time spent after the last append is added as time only, with no byte count.
  profiler.add_time(source, ProfileStage::disk_write, finished.late_disk_write);
  profiler.record(source, ProfileStage::shard_flush, finished.shard_flush, 0);
  profiler.record(source, ProfileStage::finish_metadata, finished.finish_metadata, 0);
  profiler.record(source, ProfileStage::finish_index, finished.finish_index, 0);
  profiler.record(source, ProfileStage::finish_manifest, finished.finish_manifest, 0);
}

Status timed_publish(Profiler& profiler, std::string_view source, const StagedDestination& paths) {
  // The publish time is recorded whether or not publishing succeeded.
  const Clock::time_point started = Clock::now();
  Status published = publish_cache(paths.staging, paths.destination);
  profiler.record(source, ProfileStage::publish, Clock::now() - started, 0);
  return published;
}

// ---- list mode ----

ListWritePipeline::ListWritePipeline(const WriteContext& context, std::uint64_t entries)
    : context_(context),
      relay_(context.pool, context.in_flight_limit(), context.check_signals, "pipeline sequence overflowed u64"),
      slots_(entries),
      overall_(context.config->show_progress, entries) {}

// A pipeline dropped without finish or abandon still fails its open source and closes the overall
// progress.
ListWritePipeline::~ListWritePipeline() {
  if (!closed_) close_walk();
}

Status ListWritePipeline::hand_off(WriteEvent&& event) {
  // A pending run is handed on before the event, so the event is not numbered ahead of samples
  // that were pulled before it.
  auto relay_run = [this](SampleRun&& run) { return relay(WriteEvent(std::move(run)), false); };
  BRV_TRY(gathered_.flush(relay_run));
  // The walk's own events are followed promptly by the next pull.
  return relay(std::move(event), true);
}

Status ListWritePipeline::hand_off(SampleInput&& sample) {
  // The flag is set before gathering, because the gatherer decides a run's flag and size limits
  // from lz4_wanted.
  ask_compression_ahead(context_, sample);
  // A run is followed by the next one only after many pulls.
  auto relay_run = [this](SampleRun&& run) { return relay(WriteEvent(std::move(run)), false); };
  BRV_TRY(gathered_.add(std::move(sample), relay_run));
  // A run that is back is written at once, while its samples are still in the cache.
  if (relay_.in_flight() == 0) return ok_status();
  auto process = [this](WriteEvent&& item) { return this->process(std::move(item)); };
  // Only items that are already back are taken, so the walk never waits here.
  return relay_.take_in_ready(process);
}

Status ListWritePipeline::relay(WriteEvent&& event, bool prompt) {
  // The check comes before the hand-off, so the counter never wraps and no two items share a
  // number.
  if (next_seq_ == UINT64_MAX) return ModuleError::invalid_argument("pipeline sequence overflowed u64");
  auto process = [this](WriteEvent&& item) { return this->process(std::move(item)); };
  BRV_TRY(relay_.hand_off(next_seq_, std::move(event), process, prompt));
  ++next_seq_;
  return ok_status();
}

Result<std::vector<SourceResult>> ListWritePipeline::finish() {
  auto process = [this](WriteEvent&& item) { return this->process(std::move(item)); };
  auto relay_run = [this](SampleRun&& run) { return relay(WriteEvent(std::move(run)), false); };
  // The last partial run is handed on first; then every item still out is taken in and processed.
  Status drained = gathered_.flush(relay_run);
  if (drained.ok()) drained = relay_.drain(process);
  // Items still buffered after the drain are waiting on a sequence number that never came back.
  if (drained.ok() && !relay_.reorder_empty()) drained = ModuleError::worker_failed();
  // The walk is closed on failure too, so an open source's staging directory is still removed.
  close_walk();
  if (!drained.ok()) return std::move(drained).error();
  std::vector<SourceResult> results;
  results.reserve(slots_.size());
  for (std::optional<SourceResult>& slot : slots_) {
    // Every position up to the entry count must have received exactly one result.
    if (!slot) return ModuleError::worker_failed();
    results.push_back(std::move(*slot));
  }
  return results;
}

void ListWritePipeline::abandon() {
  auto process = [this](WriteEvent&& item) { return this->process(std::move(item)); };
  // The samples gathered were handed off as well: they are written too.
  auto relay_run = [this](SampleRun&& run) { return relay(WriteEvent(std::move(run)), false); };
  // If the gathered run cannot be handed on, its samples are dropped rather than left for a later
  // call.
  if (!gathered_.flush(relay_run).ok()) gathered_.clear();
  while (relay_.in_flight() > 0) {
    // The first failure stops the wait, and any items still out are left behind.
    if (!relay_.take_in_one(process).ok()) break;
  }
  close_walk();
}

void ListWritePipeline::close_walk() {
  // An open source at close never got its end event, so it is failed and its staging directory
  // removed.
  if (current_) {
    fail_current(ModuleError::worker_failed());
    current_.reset();
  }
  overall_.finish();
  closed_ = true;
}

Status ListWritePipeline::process(WriteEvent&& event) {
  try {
    return process_event(event);
  } catch (const std::bad_alloc&) {
    // An allocation failure anywhere in processing becomes an out-of-memory error naming the open
    // source, or an empty name when none is open.
    return out_of_memory_writing(current_ ? std::string_view(current_->name) : std::string_view());
  }
}

Status ListWritePipeline::process_event(WriteEvent& event) {
  // Each alternative of the event goes to its own handler; the boxed ones are dereferenced first.
  return std::visit(
      [this](auto& payload) -> Status {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<ResultReady>>) {
          return store(payload->position, std::move(payload->result));
        } else if constexpr (std::is_same_v<T, std::unique_ptr<BeginSource>>) {
          return begin_source(*payload);
        } else if constexpr (std::is_same_v<T, SampleRun>) {
          return add_run(payload);
        } else if constexpr (std::is_same_v<T, EndSource>) {
          return end_source();
        } else {
          return fail_source(std::move(payload.text));
        }
      },
      event);
}

Status ListWritePipeline::store(std::uint64_t position, SourceResult result) {
  // A position outside the entry count, or one already filled, is refused as a worker failure.
  if (position >= slots_.size() || slots_[position].has_value()) return ModuleError::worker_failed();
  slots_[position] = std::move(result);
  // The count saturates at UINT64_MAX instead of wrapping.
  if (completed_ != UINT64_MAX) ++completed_;
  overall_.source_finished();
  return ok_status();
}

Status ListWritePipeline::begin_source(BeginSource& begin) {
  // A source must be ended before the next one begins.
  if (current_) return ModuleError::worker_failed();
  auto progress = std::make_unique<SourceProgress>(context_.config->show_progress, begin.name, &overall_);
  current_.emplace(CurrentSource{begin.position, std::move(begin.name), std::move(begin.paths), std::nullopt,
                                 std::nullopt, std::nullopt, std::move(progress)});
  Result<CacheWriter> writer = create_writer(context_, current_->paths.staging, current_->name);
  if (writer.ok()) {
    current_->writer.emplace(std::move(writer).value());
  } else {
    // A writer that cannot be created fails only this source: the walk goes on, and the source's
    // samples are dropped.
    fail_current(writer.error());
  }
  return ok_status();
}

Status ListWritePipeline::add_sample(SampleInput& sample) {
  if (!current_) return ModuleError::worker_failed();
  if (current_->failure) return ok_status();  // a failed source's samples are dropped
  if (!current_->writer) {
    fail_current(ModuleError::worker_failed());
    return ok_status();
  }
  Result<AppendResult> appended =
      current_->writer->append(std::move(sample.data), sample.encoding, sample.metadata);
  if (!appended.ok()) {
    fail_current(appended.error());
    // Running out of memory ends the whole call, after this source has been failed and its staging
    // directory removed.
    if (current_->ends_call) return *current_->ends_call;
    if (from_signal_check(appended.error())) return std::move(appended).error();
    // Any other append failure fails only this source, and the walk continues.
    return ok_status();
  }
  record_append(*context_.profiler, current_->name, appended.value());
  current_->progress->sample_written(appended->data_length);
  return ok_status();
}

Status ListWritePipeline::add_run(SampleRun& run) {
  // The run stops at the first failure that ends the call; add_sample passes over the samples of a
  // source that has already failed.
  for (SampleInput& sample : run.samples) BRV_TRY(add_sample(sample));
  return ok_status();
}

Status ListWritePipeline::end_source() {
  if (!current_) return ModuleError::worker_failed();
  std::optional<ModuleError> call_failure;
  SourceResult result = result_of_current(call_failure);
  std::uint64_t position = current_->position;
  // This is taken before the reset, because the failure that ends the call may be set while the
  // source is being finished.
  std::optional<ModuleError> ends_call = std::move(current_->ends_call);
  current_.reset();
  // A signal failure ends the call and leaves the source's slot empty.
  if (call_failure) return std::move(*call_failure);
  BRV_TRY(store(position, std::move(result)));
  // An out-of-memory failure still stores the source's result before it ends the call.
  if (ends_call) return *std::move(ends_call);
  return ok_status();
}

Status ListWritePipeline::fail_source(std::string text) {
  if (!current_) return ModuleError::worker_failed();
  // The pull's text becomes the failure, unless a failure is already recorded or an earlier shard
  // write of this source has failed.
  fail_current(ModuleError::invalid_argument(std::move(text)));
  SourceResult result = SourceResult::failed(current_->name, *current_->failure);
  std::uint64_t position = current_->position;
  current_.reset();
  return store(position, std::move(result));
}

SourceResult ListWritePipeline::result_of_current(std::optional<ModuleError>& call_failure) {
  CurrentSource& source = *current_;
  // A source with no writer and no recorded failure is failed rather than finished.
  if (!source.failure && !source.writer) fail_current(ModuleError::worker_failed());
  if (!source.failure) {
    Result<FinishedCache> finished = std::move(*source.writer).finish();
    // The writer has been consumed by finish; the optional is reset so that a later fail_current
    // finds no writer to query.
    source.writer.reset();
    if (!finished.ok()) {
      fail_current(finished.error());
      if (from_signal_check(finished.error())) call_failure = finished.error();
    } else {
      record_finish(*context_.profiler, source.name, finished.value());
      source.progress->finish();
      Status published = timed_publish(*context_.profiler, source.name, source.paths);
      // The source succeeds only when both finish and publish succeed; a failed publish fails the
      // source like any other step.
      if (published.ok()) return SourceResult::succeeded(source.name, path_text(source.paths.destination));
      fail_current(published.error());
    }
  }
  return SourceResult::failed(source.name, *source.failure);
}

void ListWritePipeline::fail_current(const ModuleError& failure) {
  CurrentSource& source = *current_;
  // Only the first failure counts; later ones, and their cleanup, are skipped.
  if (source.failure) return;
  // A shard write of an earlier sample that failed on a worker comes first.
  std::optional<ModuleError> earlier;
  if (source.writer && !from_signal_check(failure)) earlier = source.writer->earlier_write_failure();
  // For example, if an append fails while a worker's earlier shard write had failed with a disk
  // error, the disk error is reported. An earlier failure of kind WorkerFailed never replaces the
  // one at hand.
  const ModuleError& error = earlier && earlier->kind() != ErrorKind::WorkerFailed ? *earlier : failure;
  if (error.kind() == ErrorKind::OutOfMemory) source.ends_call = error;
  source.writer.reset();  // closes its files before the directory goes
  // The failure text carries the outcome of removing the staging directory.
  source.failure = with_cleanup_note(error.text(), remove_staging(source.paths.staging));
}

// ---- single mode ----

Result<std::unique_ptr<SingleSourceWrite>> SingleSourceWrite::create(const WriteContext& context, std::string name,
                                                                      StagedDestination paths) {
  Result<CacheWriter> writer = create_writer(context, paths.staging, name);
  // The staging directory is removed when no writer could be made, and a failed removal is
  // reported in place of the creation error.
  if (!writer.ok()) return cleaned_up(paths.staging, std::move(writer).error());
  return std::unique_ptr<SingleSourceWrite>(
      new SingleSourceWrite(context, std::move(name), std::move(paths), std::move(writer).value()));
}

SingleSourceWrite::SingleSourceWrite(const WriteContext& context, std::string name, StagedDestination paths,
                                     CacheWriter writer)
    : context_(context), name_(std::move(name)), paths_(std::move(paths)), writer_(std::move(writer)) {}

SingleSourceWrite::~SingleSourceWrite() {
  // The write was settled by a publish or by abandon; otherwise the partial staging directory is
  // removed.
  if (settled_) return;
  // Left by an exception: nothing half-written stays behind.
  relay_.reset();
  // The writer is closed before its staging directory is removed.
  writer_.reset();
  (void)remove_staging(paths_.staging);
}

void SingleSourceWrite::start() {
  progress_ = std::make_unique<SourceProgress>(context_.config->show_progress, name_, nullptr);
  // start must run before any hand-off or complete, because those use the relay and the progress
  // it creates.
  relay_.emplace(context_.pool, context_.in_flight_limit(), context_.check_signals, "sample sequence overflowed u64");
}

Status SingleSourceWrite::hand_off(SampleInput&& sample) {
  // Once the sample counter has reached UINT64_MAX, further samples are refused.
  if (numbers_exhausted_) return ModuleError::invalid_argument("sample sequence overflowed u64");
  ask_compression_ahead(context_, sample);
  auto relay_run = [this](SampleRun&& run) { return relay(std::move(run)); };
  BRV_TRY(gathered_.add(std::move(sample), relay_run));
  // Counting samples rather than runs lets this one check cover the run numbers too.
  if (next_seq_ == UINT64_MAX) {
    numbers_exhausted_ = true;
  } else {
    ++next_seq_;
  }
  // A run that is back is written at once, while its samples are still in the cache.
  if (relay_->in_flight() == 0) return ok_status();
  auto process = [this](SampleRun&& item) { return append(std::move(item)); };
  return relay_->take_in_ready(process);
}

Status SingleSourceWrite::relay(SampleRun&& run) {
  // Runs are numbered apart from the samples, and never more often.
  auto process = [this](SampleRun&& item) { return append(std::move(item)); };
  // Runs are always submitted as non-prompt, so a worker does not spin waiting for the next run.
  BRV_TRY(relay_->hand_off(next_run_seq_, std::move(run), process, false));
  ++next_run_seq_;
  return ok_status();
}

Status SingleSourceWrite::write_handed_off() {
  auto relay_run = [this](SampleRun&& run) { return relay(std::move(run)); };
  BRV_TRY(gathered_.flush(relay_run));
  auto process = [this](SampleRun&& item) { return append(std::move(item)); };
  BRV_TRY(relay_->drain(process));
  // Their shard writes run on a worker: one that failed comes first too.
  std::optional<ModuleError> failed = writer_ ? writer_->earlier_write_failure() : std::nullopt;
  // A WorkerFailed kind from the writer is ignored here; only other kinds override the successful
  // drain.
  if (failed && failed->kind() != ErrorKind::WorkerFailed) return *std::move(failed);
  return ok_status();
}

Status SingleSourceWrite::append(SampleRun&& run) {
  try {
    for (SampleInput& sample : run.samples) BRV_TRY(append_sample(sample));
    return ok_status();
  } catch (const std::bad_alloc&) {
    // An allocation failure during an append becomes an out-of-memory error naming the source,
    // instead of an exception through the relay.
    return out_of_memory_writing(name_);
  }
}

Status SingleSourceWrite::append_sample(SampleInput& sample) {
  BRV_ASSIGN_OR_RETURN(AppendResult appended,
                       writer_->append(std::move(sample.data), sample.encoding, sample.metadata));
  record_append(*context_.profiler, name_, appended);
  progress_->sample_written(appended.data_length);
  return ok_status();
}

Result<SourceResult> SingleSourceWrite::complete() {
  try {
    return finish_and_publish();
  } catch (const std::bad_alloc&) {
    return out_of_memory_writing(name_);
  }
}

Result<SourceResult> SingleSourceWrite::finish_and_publish() {
  BRV_TRY(write_handed_off());
  // Items still buffered after the drain are waiting on a sequence number that never came back;
  // finishing now would drop them.
  if (!relay_->reorder_empty()) return ModuleError::worker_failed();
  relay_.reset();
  // finish consumes the writer, and the optional is reset so that the destructor and abandon see
  // none.
  Result<FinishedCache> finished = std::move(*writer_).finish();
  writer_.reset();
  if (!finished.ok()) return std::move(finished).error();
  record_finish(*context_.profiler, name_, finished.value());
  progress_->finish();
  BRV_TRY(timed_publish(*context_.profiler, name_, paths_));
  // The write is marked settled only after publishing, so any earlier return leaves the destructor
  // to remove the staging directory.
  settled_ = true;
  return SourceResult::succeeded(name_, path_text(paths_.destination));
}

ModuleError SingleSourceWrite::abandon(ModuleError failure) {
  // It is marked settled first so the destructor does not remove the directory a second time.
  settled_ = true;
  gathered_.clear();
  relay_.reset();
  writer_.reset();
  progress_.reset();
  return cleaned_up(paths_.staging, std::move(failure));
}

}  // namespace brivane
