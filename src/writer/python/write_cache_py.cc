// write_cache(runtime, sources, base_cache_dir, writer_config, reuse_existing):
// the walk over Python sources that feeds the write pipelines, on the calling
// thread with the GIL held throughout.
#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "module/args.h"
#include "module/errors.h"
#include "module/registry.h"
#include "module/text_signature.h"
#include "writer/destination/destination.h"
#include "writer/destination/destination_check.h"
#include "writer/profiler/profiler.h"
#include "writer/python/held_bytes_py.h"
#include "writer/python/python_inputs_py.h"
#include "writer/pipeline/write_pipeline.h"

namespace brivane {

namespace {

using Clock = std::chrono::steady_clock;

// PyErr_CheckSignals runs any pending Python signal handlers. A nonzero return means a handler
// raised, for example KeyboardInterrupt on Ctrl-C, and that exception becomes the failure. The
// function is also handed to the pipelines as context.check_signals.
Status run_signal_handlers() {
  if (PyErr_CheckSignals() != 0) return python_failure();
  return ok_status();
}

// Failures that end the whole call instead of failing one source.
bool ends_call(const ModuleError& error) {
  // Every other kind fails only the source being written; the walk then goes on to the next
  // source.
  switch (error.kind()) {
    case ErrorKind::PythonInterrupt:
    case ErrorKind::PythonExit:
    case ErrorKind::InternalFault:
    case ErrorKind::OutOfMemory:  // the process's state, not the source's
      return true;
    default:
      return false;
  }
}

// For example, index 3 gives "source[3]". It names a result whose source has no readable name.
std::string position_name(Py_ssize_t index) { return "source[" + std::to_string(index) + "]"; }

// Elapsed time for the profiler; the clock is only read when profiling.
class StageTimer {
 public:
  // When profiling is off, started_ is never set and elapsed() returns zero without reading the
  // clock.
  explicit StageTimer(const Profiler& profiler) : on_(profiler.enabled()) {
    if (on_) started_ = Clock::now();
  }
  Clock::duration elapsed() const { return on_ ? Clock::now() - started_ : Clock::duration::zero(); }

 private:
  bool on_;
  Clock::time_point started_;
};

// extract_sample, with a failing allocation of its own (a metadata text or
// map entry) reported as MemoryError naming the source.
Result<SampleInput> extract_guarded(PyObject* item, const std::string& name) {
  // Only std::bad_alloc is caught here. Every other failure of extract_sample already arrives as
  // its Result.
  try {
    return extract_sample(item);
  } catch (const std::bad_alloc&) {
    return ModuleError::out_of_memory("out of memory allocating a sample of source '" + name + "'");
  }
}

// Pulls every sample of `iterator` and hands each over, until exhaustion
// (success) or the first failure.
template <class HandOff>
Status sample_loop(PyObject* iterator, const std::string& name, Profiler& profiler, HandOff&& hand_off) {
  // Each round runs, in order: signal handlers, release of bytes the workers dropped, the next
  // item, extraction, then hand-off. A null item with no exception set means the iterator is
  // exhausted, which is success.
  for (;;) {
    BRV_TRY(run_signal_handlers());
    let_go_of_dropped_bytes();
    StageTimer next_timer(profiler);
    PyRef item = PyRef::steal(PyIter_Next(iterator));
    profiler.record(name, ProfileStage::python_next, next_timer.elapsed(), 0);
    if (!item) {
      if (PyErr_Occurred()) return python_failure();
      return ok_status();
    }
    StageTimer extract_timer(profiler);
    Result<SampleInput> sample = extract_guarded(item.get(), name);
    // The (data, metadata) tuple is released before the hand-off, which may wait, so it is not
    // kept alive for that time. The extracted sample carries what it needs.
    item.reset();
    if (!sample.ok()) return std::move(sample).error();
    // The payload size is recorded only for a sample that was extracted.
    profiler.record(name, ProfileStage::python_extract, extract_timer.elapsed(), sample->data.size());
    StageTimer ingress_timer(profiler);
    BRV_TRY(hand_off(std::move(sample).value()));
    profiler.record(name, ProfileStage::ingress_wait, ingress_timer.elapsed(), 0);
  }
}

// The source itself is iterated, so any iterable that yields (data, metadata) tuples can serve as
// a source.
Status pull_into_list(PyObject* source, const std::string& name, Profiler& profiler, ListWritePipeline& pipeline) {
  PyRef iterator = PyRef::steal(PyObject_GetIter(source));
  if (!iterator) return python_failure();
  return sample_loop(iterator.get(), name, profiler,
                     [&](SampleInput&& sample) { return pipeline.hand_off(std::move(sample)); });
}

// Each entry becomes one of three things. If its name is unreadable, it becomes a failed
// ResultReady. If prepare_destination already decided its result, that result becomes a
// ResultReady. Otherwise it becomes BeginSource, then its samples, then EndSource or FailSource.
// The position i ties each of these to its entry.
Status walk_list(const WriteContext& context, PyObject* list, Py_ssize_t entries, const std::string& base_cache_dir,
                 bool reuse_existing, ListWritePipeline& pipeline) {
  // entries is the list size read before the walk. The same double bound as in check_destinations
  // keeps appended entries out and stops early when the list shrinks.
  for (Py_ssize_t i = 0; i < entries && i < PyList_GET_SIZE(list); ++i) {
    BRV_TRY(run_signal_handlers());
    // The walk runs Python code that may drop the entry from the list.
    PyRef entry = PyRef::borrow(PyList_GET_ITEM(list, i));
    const auto position = static_cast<std::uint64_t>(i);
    Result<std::string> name = read_source_name(entry.get());
    if (!name.ok()) {
      // A name failure that does not end the call is recorded under the position name, since there
      // is no name to use.
      if (ends_call(name.error())) return std::move(name).error();
      BRV_TRY(pipeline.hand_off(std::make_unique<ResultReady>(
          ResultReady{position, SourceResult::failed(position_name(i), name.error().text())})));
      continue;
    }
    DestinationPlan plan =
        prepare_destination(base_cache_dir, name.value(), reuse_existing, context.config->validate_cache);
    // The plan holds either a SourceResult that is already decided or a StagedDestination to write
    // into.
    if (auto* decided = std::get_if<SourceResult>(&plan)) {
      BRV_TRY(pipeline.hand_off(std::make_unique<ResultReady>(ResultReady{position, std::move(*decided)})));
      continue;
    }
    BRV_TRY(pipeline.hand_off(std::make_unique<BeginSource>(
        BeginSource{position, name.value(), std::move(std::get<StagedDestination>(plan))})));
    Status pulled = pull_into_list(entry.get(), name.value(), *context.profiler, pipeline);
    if (pulled.ok()) {
      BRV_TRY(pipeline.hand_off(EndSource{}));
    } else {
      // A failure that ends the call skips FailSource and returns at once; list_mode then abandons
      // the pipeline.
      if (ends_call(pulled.error())) return std::move(pulled).error();
      BRV_TRY(pipeline.hand_off(FailSource{pulled.error().text()}));
    }
  }
  return ok_status();
}

Result<std::vector<SourceResult>> list_mode(const WriteContext& context, PyObject* list,
                                            const std::string& base_cache_dir, bool reuse_existing) {
  // Repeated destinations are checked before the pipeline exists. A duplicate therefore fails the
  // whole call before anything is written.
  BRV_TRY(check_destinations(list, base_cache_dir));
  const Py_ssize_t entries = PyList_GET_SIZE(list);
  ListWritePipeline pipeline(context, static_cast<std::uint64_t>(entries));
  Status walked = walk_list(context, list, entries, base_cache_dir, reuse_existing, pipeline);
  if (!walked.ok()) {
    // A failure that ends the call, including a failed hand-off, abandons the pipeline. Only a
    // complete walk calls finish.
    pipeline.abandon();
    return std::move(walked).error();
  }
  return pipeline.finish();
}

// Follows the same steps for a single source that is not a list, using SingleSourceWrite instead
// of the list pipeline. A failure that does not end the call becomes a failed SourceResult; an
// unreadable name is reported as "source[0]".
Result<SourceResult> single_mode(const WriteContext& context, PyObject* source, const std::string& base_cache_dir,
                                 bool reuse_existing) {
  Result<std::string> name = read_source_name(source);
  if (!name.ok()) {
    if (ends_call(name.error())) return std::move(name).error();
    return SourceResult::failed(position_name(0), name.error().text());
  }
  DestinationPlan plan =
      prepare_destination(base_cache_dir, name.value(), reuse_existing, context.config->validate_cache);
  if (auto* decided = std::get_if<SourceResult>(&plan)) return std::move(*decided);

  Result<std::unique_ptr<SingleSourceWrite>> created =
      SingleSourceWrite::create(context, name.value(), std::move(std::get<StagedDestination>(plan)));
  if (!created.ok()) return SourceResult::failed(name.value(), created.error().text());
  SingleSourceWrite& write = *created.value();

  Result<SourceResult> outcome = ModuleError::worker_failed();
  PyRef iterator = PyRef::steal(PyObject_GetIter(source));
  if (!iterator) {
    outcome = python_failure();
  } else {
    // The write is started only after the source proved iterable, so a non-iterable source never
    // starts one.
    write.start();
    Status pulled = sample_loop(iterator.get(), name.value(), *context.profiler,
                                [&](SampleInput&& sample) { return write.hand_off(std::move(sample)); });
    // The samples pulled before a failing pull are written first, as in list
    // mode: an append failure among them is the source's first failure.
    if (!pulled.ok() && !ends_call(pulled.error())) {
      Status written = write.write_handed_off();
      if (!written.ok()) pulled = std::move(written);
    }
    // complete() runs only when every sample was pulled and handed off. Any other outcome keeps
    // the first failure.
    outcome = pulled.ok() ? write.complete() : Result<SourceResult>(std::move(pulled).error());
  }
  if (outcome.ok()) return outcome;
  // abandon() receives the first failure and returns the error whose text is reported for the
  // source. A failure that ends the call still returns the original error.
  ModuleError reported = write.abandon(outcome.error());
  if (ends_call(outcome.error())) return std::move(outcome).error();
  return SourceResult::failed(name.value(), reported.text());
}

// Each text is decoded with "replace", so invalid UTF-8 in a name or detail becomes U+FFFD instead
// of failing. The function returns an empty PyRef when decoding or packing fails.
PyRef result_tuple(const SourceResult& result) {
  auto text = [](std::string_view s) {
    return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  };
  PyRef status = text(result.status_text());
  PyRef name = text(result.name);
  PyRef detail = text(result.detail);
  if (!status || !name || !detail) return PyRef();
  return PyRef::steal(PyTuple_Pack(3, status.get(), name.get(), detail.get()));
}

// PyList_SET_ITEM takes over the tuple's reference. If a later tuple fails, the list PyRef
// releases the partly filled list; its empty slots are NULL, which list deallocation skips.
PyObject* results_list(const std::vector<SourceResult>& results) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < results.size(); ++i) {
    PyRef tuple = result_tuple(results[i]);
    if (!tuple) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tuple.release());
  }
  return list.release();
}

// Either mode; an allocation failure that no step below caught with a more
// precise account ends the call as MemoryError, its output cleaned up while
// unwinding.
Result<std::vector<SourceResult>> write_sources(const WriteContext& context, PyObject* sources,
                                                const std::string& base_cache_dir, bool reuse_existing) {
  // A single source's result is wrapped in a one-element vector, so both modes return the same
  // shape.
  try {
    if (PyList_Check(sources)) return list_mode(context, sources, base_cache_dir, reuse_existing);
    BRV_ASSIGN_OR_RETURN(SourceResult one, single_mode(context, sources, base_cache_dir, reuse_existing));
    std::vector<SourceResult> results;
    results.push_back(std::move(one));
    return results;
  } catch (const std::bad_alloc&) {
    return ModuleError::out_of_memory("out of memory while writing caches");
  }
}

PyObject* write_cache(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  // The checks run in this order: runtime, base_cache_dir (a str, then the NUL check),
  // reuse_existing, then the pool's process check, and only then the writer_config read. sources
  // is not checked here; whether it is a list is decided in write_sources.
  return guard_entry([&]() -> PyObject* {
    static const Parameters<5> params(
        "write_cache", {"runtime", "sources", "base_cache_dir", "writer_config", "reuse_existing"});
    std::array<PyObject*, 5> a{};
    if (!params.match(args, kwargs, &a)) return nullptr;
    WriteContext context;
    std::string base_cache_dir;
    bool reuse_existing = false;
    if (!arg_runtime(a[0], "runtime", &context.pool, &context.num_workers)) return nullptr;
    PyObject* sources = a[1];
    if (!arg_str(a[2], "base_cache_dir", &base_cache_dir)) return nullptr;
    if (!arg_base_cache_dir(base_cache_dir)) return nullptr;
    if (!arg_bool(a[4], "reuse_existing", &reuse_existing)) return nullptr;
    // The runtime object stays referenced for the whole call.
    PyRef runtime = PyRef::borrow(a[0]);
    if (Status here = context.pool->check_process(); !here.ok()) return raise_module_error(here.error());

    Result<WriterConfig> config = read_writer_config(a[3]);
    if (!config.ok()) return raise_module_error(config.error());
    Profiler profiler(config->profile_path);
    // context keeps pointers to config and profiler, which live in this frame and so outlast
    // write_sources.
    context.config = &config.value();
    context.profiler = &profiler;
    context.check_signals = run_signal_handlers;

    // Bytes are let go of before the walk, and settled after it even when the walk failed.
    // Settling happens before any error is raised, so references held by jobs from an early end
    // are released within this call as far as the settling wait allows.
    let_go_of_dropped_bytes();
    Result<std::vector<SourceResult>> results = write_sources(context, sources, base_cache_dir, reuse_existing);
    settle_held_bytes();
    // The profiler report is written even after a failed walk. A walk failure is raised in
    // preference to a report failure.
    Status report = profiler.write_report();
    if (!results.ok()) return raise_module_error(results.error());
    if (!report.ok()) return raise_module_error(report.error());
    return results_list(results.value());
  });
}

// The docstring passed here has empty text.
PyMethodDef functions[] = {
    {"write_cache", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(write_cache)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("write_cache", "(runtime, sources, base_cache_dir, writer_config, reuse_existing)", "")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns 0 on success, or -1 with an exception set.
int add_write_cache(PyObject* module) { return PyModule_AddFunctions(module, functions); }

}  // namespace brivane
