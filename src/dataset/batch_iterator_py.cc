/*
 * Gives Python two ways to read batches of the dataset: _iter_batches returns an iterator object
 * whose slot holds a BatchPipeline for one planned epoch, and _take runs a pipeline over a list of
 * rows, collects every piece and joins them into one batch. Both pull batches through next_batch,
 * which polls once with the interpreter lock held and then waits in kWaitSlice slices with it
 * released, checking signals between slices. A slot's mutex serialises all use of its pipeline,
 * and a pipeline that threw is marked poisoned and never called again. Every batch leaves through
 * export_batch as a tuple of two Arrow C Data Interface capsules.
 */
#include "dataset/batch_iterator_py.h"

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/array/util.h>
#include <arrow/record_batch.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/metadata_table.h"
#include "dataset/active_rows.h"
#include "dataset/batch_columns.h"
#include "dataset/batch_pipeline.h"
#include "dataset/sampling_state.h"
#include "module/args.h"
#include "module/arrow_capsule_py.h"
#include "module/errors.h"
#include "module/process_cell.h"
#include "module/py_ref.h"

namespace brivane {
namespace {

// How long one wait lasts before signal handlers get a turn: a Ctrl-C is
// seen within this.
constexpr std::chrono::milliseconds kWaitSlice{20};

// (schema capsule, array capsule) for pyarrow.RecordBatch._import_from_c_capsule.
PyObject* export_batch(const arrow::RecordBatch& batch) {
  // ExportRecordBatch fills both structures and sets their release callbacks, so from here on
  // every failure path must run those callbacks.
  auto schema = std::make_unique<ArrowSchema>();
  auto array = std::make_unique<ArrowArray>();
  if (arrow::Status st = arrow::ExportRecordBatch(batch, array.get(), schema.get()); !st.ok()) {
    return raise_module_error(arrow_status_error(st));
  }
  PyRef schema_capsule = PyRef::steal(arrow_capsule(schema));
  if (!schema_capsule) {
    schema->release(schema.get());
    array->release(array.get());
    return nullptr;
  }
  // Once the schema capsule exists, only the array's release is run by hand below if this second
  // capsule cannot be made.
  PyRef array_capsule = PyRef::steal(arrow_capsule(array));
  if (!array_capsule) {
    array->release(array.get());
    return nullptr;
  }
  // PyTuple_Pack takes its own references, so the PyRefs can drop theirs on return; a nullptr from
  // it carries its exception out.
  return PyTuple_Pack(2, schema_capsule.get(), array_capsule.get());
}

// A pipeline and the lock that serialises its users.
struct PipelineSlot {
  std::mutex lock;
  // Set when the pipeline's next throws; from then on next_batch reports a worker failure without
  // calling the pipeline.
  bool poisoned = false;
  std::unique_ptr<BatchPipeline> pipeline;
};

// The next batch, waiting on the workers with the interpreter lock released,
// in slices between which signal handlers run (a KeyboardInterrupt ends the
// wait). Returns the batch, nullptr with no exception at the end, or nullptr
// with an exception set.
struct Waited {
  // Null both at the end of the batches and when failed is set.
  std::shared_ptr<arrow::RecordBatch> batch;
  bool failed = false;  // an exception is set
};

// A Pending answer loops: the first pass waits zero time, and every later pass waits up to
// kWaitSlice.
Waited next_batch(PipelineSlot& slot) {
  for (bool first = true;; first = false) {
    std::optional<Result<BatchPipeline::Next>> got;
    bool broken = false;
    // The slot lock is taken inside the step, so in the released passes it is acquired only after
    // the interpreter lock has been let go, and it is held only for one pipeline call.
    auto step = [&](std::chrono::nanoseconds wait) {
      std::lock_guard<std::mutex> held(slot.lock);
      if (slot.poisoned || !slot.pipeline) {
        broken = true;
        return;
      }
      // No C++ exception may leave this lambda, which can run with the interpreter lock released
      // and is called from a Python entry point.
      try {
        got.emplace(slot.pipeline->next(wait));
      } catch (...) {
        slot.poisoned = true;
        broken = true;
      }
    };
    if (first) {
      // Most batches are ready: no need to let go of the interpreter.
      step(std::chrono::nanoseconds(0));
    } else {
      Py_BEGIN_ALLOW_THREADS step(kWaitSlice);
      Py_END_ALLOW_THREADS
    }
    if (broken) {
      raise_module_error(ModuleError::worker_failed());
      return {nullptr, true};
    }
    // Reaching here means broken is false, so emplace completed and got holds a value.
    if (!got->ok()) {
      raise_module_error(got->error());
      return {nullptr, true};
    }
    BatchPipeline::Next& next = got->value();
    switch (next.step) {
      case BatchPipeline::Step::Batch:
        return {std::move(next.batch), false};
      case BatchPipeline::Step::End:
        return {nullptr, false};
      case BatchPipeline::Step::Pending:
        // Signals are checked only after a released wait; a handler that raises, such as a
        // KeyboardInterrupt, makes PyErr_CheckSignals return -1 with the exception set, which ends
        // the wait.
        if (!first && PyErr_CheckSignals() < 0) return {nullptr, true};
        break;
    }
  }
}

// The slot is built by placement new in dataset_iter_batches and destroyed by hand in dealloc,
// because tp_alloc runs no C++ constructor.
struct BatchIteratorObject {
  PyObject_HEAD
  PipelineSlot slot;
};

// Valid only for objects of batch_iterator_type, whose memory has a BatchIteratorObject layout.
PipelineSlot& slot_of(PyObject* self) { return reinterpret_cast<BatchIteratorObject*>(self)->slot; }

PyObject* batch_iterator_next(PyObject* self) {
  return guard_entry([&]() -> PyObject* {
    Waited got = next_batch(slot_of(self));
    // A nullptr with no exception set is how tp_iternext signals exhaustion, which Python turns
    // into StopIteration.
    if (got.failed || !got.batch) return nullptr;  // an exception, or (none set) the end
    return export_batch(*got.batch);
  });
}

PyObject* batch_iterator_self(PyObject* self) { return Py_NewRef(self); }

// The type is read before tp_free frees the object, and its reference is dropped afterwards
// because every instance of a heap type made by PyType_FromSpec holds one.
void batch_iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Dropping the pipeline cancels its reads; it never waits for them.
  slot_of(self).~PipelineSlot();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot batch_iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(batch_iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(batch_iterator_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_iterator_dealloc)},
    {Py_tp_doc, const_cast<char*>("Batches of one epoch as (ArrowSchema, ArrowArray) capsule pairs.")},
    {0, nullptr},
};

// Python code cannot call the type to create instances; instances come only from tp_alloc in
// dataset_iter_batches.
PyType_Spec batch_iterator_spec = {
    "_brivane._BatchIterator",
    static_cast<int>(sizeof(BatchIteratorObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    batch_iterator_slots,
};

ProcessCell batch_iterator_type_cell;

// The type is made once through the cell and then reused; a nullptr means its creation failed, and
// the caller returns it as an error.
PyTypeObject* batch_iterator_type() {
  return reinterpret_cast<PyTypeObject*>(
      batch_iterator_type_cell.get([] { return PyType_FromSpec(&batch_iterator_spec); }));
}

// None, or a list or tuple of str.
bool arg_columns(PyObject* object, std::optional<std::vector<std::string>>* out) {
  if (object == Py_None) return true;
  // Only list and tuple are accepted, so a bare str is refused instead of being read as a sequence
  // of one-letter names.
  if (!PyList_Check(object) && !PyTuple_Check(object)) {
    PyErr_Format(PyExc_TypeError, "columns must be None or a list of str, got %s", Py_TYPE(object)->tp_name);
    return false;
  }
  PyRef items = PyRef::steal(PySequence_Fast(object, "columns must be a list of str"));
  if (!items) return false;
  std::vector<std::string> names;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    Py_ssize_t size = 0;
    // A non-str item gives nullptr with no exception set, so the TypeError below is raised; a str
    // that fails UTF-8 encoding already set its own.
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (text == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "columns must hold str, got %s", Py_TYPE(item)->tp_name);
      }
      return false;
    }
    // The length is passed, so a name with an embedded NUL is kept whole.
    names.emplace_back(text, static_cast<std::size_t>(size));
  }
  // An empty list yields an engaged, empty vector, which is passed on as names and not as the null
  // that selects every field.
  out->emplace(std::move(names));
  return true;
}

// None, or (skip, first, run, stride, count).
bool arg_pattern(PyObject* object, std::optional<PositionPattern>* out) {
  if (object == Py_None) return true;
  if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 5) {
    PyErr_SetString(PyExc_TypeError, "pattern must be None or a tuple (skip, first, run, stride, count)");
    return false;
  }
  PositionPattern pattern;
  // Items are checked in order and the first that arg_u64 refuses ends the parse with its
  // exception set.
  if (!arg_u64(PyTuple_GET_ITEM(object, 0), "skip", &pattern.skip) ||
      !arg_u64(PyTuple_GET_ITEM(object, 1), "first", &pattern.first) ||
      !arg_u64(PyTuple_GET_ITEM(object, 2), "run", &pattern.run) ||
      !arg_u64(PyTuple_GET_ITEM(object, 3), "stride", &pattern.stride) ||
      !arg_u64(PyTuple_GET_ITEM(object, 4), "count", &pattern.count)) {
    return false;
  }
  out->emplace(pattern);
  return true;
}

BatchSources sources_of(DatasetCore& core, std::vector<std::size_t> fields, std::uint64_t batch_size) {
  // Created once and kept on core, so every pipeline of this dataset shares the same loaded
  // metadata tables.
  if (!core.stored_metadata) core.stored_metadata = std::make_shared<StoredMetadata>();
  BatchSources sources;
  sources.stored = core.stored_metadata;
  sources.pool = core.pool;
  sources.caches = core.caches;
  sources.cache_offsets = core.cache_offsets;
  sources.schema = core.schema;
  sources.fields = std::move(fields);
  sources.num_workers = core.num_workers;
  // Rows per batch for _iter_batches, and the piece size for _take.
  sources.batch_size = batch_size;
  return sources;
}

// The physical samples of active-table rows, checked against the table.
}  // namespace

PyObject* dataset_iter_batches(DatasetCore& core, PyObject* args, PyObject* kwargs) {
  static const Parameters<4> params("_iter_batches", {"batch_size", "columns", "drop_last", "pattern"});
  std::array<PyObject*, 4> values{};
  if (!params.match(args, kwargs, &values)) return nullptr;
  std::uint64_t batch_size = 0;
  bool drop_last = false;
  std::optional<std::vector<std::string>> columns;
  std::optional<PositionPattern> pattern;
  if (!arg_u64(values[0], "batch_size", &batch_size) || !arg_columns(values[1], &columns) ||
      !arg_bool(values[2], "drop_last", &drop_last) || !arg_pattern(values[3], &pattern)) {
    return nullptr;
  }
  // Everything that can be refused is refused before the epoch is planned,
  // since planning moves the dataset's counters for good.
  if (batch_size == 0) return raise_module_error(ModuleError::invalid_argument("batch_size must be at least 1"));
  // Refused here, before plan_epoch runs, like the other argument checks.
  if (pattern && pattern->run == 0) return raise_module_error(ModuleError::invalid_argument("run must be at least 1"));
  Result<std::vector<std::size_t>> fields = choose_batch_fields(core.schema, columns ? &*columns : nullptr);
  if (!fields.ok()) return raise_module_error(fields.error());
  // The type is fetched and the object allocated before plan_epoch, so a failure in either leaves
  // the sampling state untouched.
  PyTypeObject* type = batch_iterator_type();
  if (type == nullptr) return nullptr;
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  // From here any early return drops self, and dealloc then destroys a slot that holds no
  // pipeline.
  PipelineSlot* slot = new (&slot_of(self.get())) PipelineSlot();

  Result<EpochPlan> plan = with_sampling_state(
      core, [&](SamplingState& sampling) { return plan_epoch(sampling, core.shuffle, core.seed, core.total); });
  if (!plan.ok()) return raise_module_error(plan.error());
  if (pattern) {
    Status selected = plan->select(*pattern);
    if (!selected.ok()) return raise_module_error(selected.error());
  }
  std::uint64_t positions = plan->len();
  // Trims to whole batches: 1003 positions with batch_size 100 become 1000, that is ten full
  // batches.
  if (drop_last) positions -= positions % batch_size;
  Result<std::unique_ptr<BatchPipeline>> pipeline =
      BatchPipeline::start(sources_of(core, std::move(fields).value(), batch_size), std::move(plan).value(), positions);
  if (!pipeline.ok()) return raise_module_error(pipeline.error());
  slot->pipeline = std::move(pipeline).value();
  // The caller receives the only reference.
  return self.release();
}

PyObject* dataset_take(DatasetCore& core, PyObject* args, PyObject* kwargs) {
  static const Parameters<2> params("_take", {"rows", "columns"});
  std::array<PyObject*, 2> values{};
  if (!params.match(args, kwargs, &values)) return nullptr;
  std::optional<std::vector<std::string>> columns;
  if (!arg_columns(values[1], &columns)) return nullptr;
  Py_buffer view;
  if (PyObject_GetBuffer(values[0], &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
  // A buffer with no format is read as unsigned bytes, which fails the check below.
  const std::string format = view.format != nullptr ? view.format : "B";
  // Only 8-byte unsigned items in native, little-endian or standard order pass; 'L' counts only
  // when its itemsize is 8.
  const bool u64 = view.itemsize == 8 && (format == "Q" || format == "<Q" || format == "=Q" || format == "L" ||
                                          format == "<L" || format == "=L");
  Result<std::vector<std::uint64_t>> physical =
      u64 ? physical_rows(core, {static_cast<const std::uint64_t*>(view.buf), static_cast<std::size_t>(view.len / 8)})
          : Result<std::vector<std::uint64_t>>(ModuleError::invalid_argument("rows must be a buffer of uint64"));
  // The view can be released now because physical_rows has returned its own vector.
  PyBuffer_Release(&view);
  if (!physical.ok()) return raise_module_error(physical.error());
  Result<std::vector<std::size_t>> fields = choose_batch_fields(core.schema, columns ? &*columns : nullptr);
  if (!fields.ok()) return raise_module_error(fields.error());

  const std::size_t n = physical->size();
  if (n == 0) {
    BatchColumns empty;
    arrow::ArrayVector metadata;
    for (std::size_t field : *fields) {
      // Column 3 of a one-field batch schema (data, cache_id, sample_id, field) carries the type
      // that field's column has in a batch.
      auto made = arrow::MakeEmptyArray(batch_schema(core.schema, {field})->field(3)->type());
      if (!made.ok()) return raise_module_error(arrow_status_error(made.status()));
      metadata.push_back(std::move(made).ValueUnsafe());
    }
    Result<std::shared_ptr<arrow::RecordBatch>> batch = empty.finish(batch_schema(core.schema, *fields), std::move(metadata));
    if (!batch.ok()) return raise_module_error(batch.error());
    return export_batch(**batch);
  }
  // Pieces for every worker to read, none so small that the hand-offs dominate.
  const std::uint64_t workers = std::max<std::uint64_t>(core.num_workers, 1);
  // About two pieces per worker, at least 64 rows each: 1000 rows and 4 workers give ceil(1000/8)
  // = 125, while 100 rows give 13, raised to 64, so two pieces.
  const std::uint64_t piece = std::max<std::uint64_t>((n + 2 * workers - 1) / (2 * workers), 64);
  auto list = std::make_shared<const std::vector<std::uint64_t>>(std::move(physical).value());
  // A local slot, so the pipeline is dropped whenever this function returns.
  PipelineSlot slot;
  Result<std::unique_ptr<BatchPipeline>> pipeline =
      BatchPipeline::start(sources_of(core, std::move(fields).value(), piece), list);
  if (!pipeline.ok()) return raise_module_error(pipeline.error());
  slot.pipeline = std::move(pipeline).value();
  std::vector<std::shared_ptr<arrow::RecordBatch>> pieces;
  for (;;) {
    Waited got = next_batch(slot);
    if (got.failed) return nullptr;
    if (!got.batch) break;
    pieces.push_back(std::move(got.batch));
  }
  // A single piece is exported as it is, with no concatenation copy.
  if (pieces.size() == 1) return export_batch(*pieces[0]);
  auto joined = arrow::ConcatenateRecordBatches(pieces);
  if (!joined.ok()) return raise_module_error(arrow_status_error(joined.status()));
  return export_batch(**joined);
}

}  // namespace brivane
