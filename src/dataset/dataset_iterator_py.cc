#include "dataset/dataset_iterator_py.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "dataset/prefetch_pipeline.h"
#include "dataset/sample_item_py.h"
#include "dataset/sampling_state.h"
#include "module/errors.h"
#include "module/process_cell.h"
#include "module/py_ref.h"

namespace brivane {
namespace {

// What an iterator owns besides its object header.
struct IteratorState {
  // Taken by next() for the pipeline work only; the Python objects are built
  // after it is let go, so code that the allocator runs (a finaliser touching
  // this iterator) cannot find it held.
  std::mutex lock;
  bool poisoned = false;
  MetadataSchema schema;
  SampleItems items;
  std::unique_ptr<PrefetchPipeline> pipeline;
};

struct IteratorObject {
  PyObject_HEAD
  IteratorState state;
};

IteratorState& state_of(PyObject* self) { return reinterpret_cast<IteratorObject*>(self)->state; }

PyObject* iterator_next(PyObject* self) {
  return guard_entry([&]() -> PyObject* {
    IteratorState& state = state_of(self);
    std::optional<Result<std::optional<LoadedSample>>> got;
    {
      std::lock_guard<std::mutex> held(state.lock);
      if (state.poisoned || !state.pipeline) return raise_module_error(ModuleError::worker_failed());
      try {
        got.emplace(state.pipeline->next());
      } catch (...) {
        state.poisoned = true;
        throw;
      }
    }
    if (!got->ok()) return raise_module_error(got->error());
    std::optional<LoadedSample>& loaded = got->value();
    if (!loaded) return nullptr;  // no exception set: the iteration ends
    PyObject* item = state.items.make(*loaded);
    std::lock_guard<std::mutex> held(state.lock);
    if (!state.poisoned) state.pipeline->recycle(std::move(*loaded));
    return item;
  });
}

PyObject* iterator_self(PyObject* self) { return Py_NewRef(self); }

void iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Dropping the pipeline cancels its reads; it never waits for them.
  state_of(self).~IteratorState();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec iterator_spec = {
    "_brivane.PyDatasetIterator",
    static_cast<int>(sizeof(IteratorObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    iterator_slots,
};

ProcessCell iterator_type_cell;

PyTypeObject* iterator_type() {
  return reinterpret_cast<PyTypeObject*>(iterator_type_cell.get([] { return PyType_FromSpec(&iterator_spec); }));
}

}  // namespace

PyObject* iterate_dataset(DatasetCore& core, const PositionPattern* pattern) {
  PyTypeObject* type = iterator_type();
  if (type == nullptr) return nullptr;
  // Everything that can fail on the Python side comes before the epoch is
  // planned, since planning moves the dataset's counters for good.
  SampleItems items;
  if (!items.init(core.schema)) return nullptr;
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  IteratorState* state = new (&state_of(self.get())) IteratorState();
  state->schema = core.schema;
  state->items = std::move(items);

  Result<EpochPlan> plan = with_sampling_state(
      core, [&](SamplingState& sampling) { return plan_epoch(sampling, core.shuffle, core.seed, core.total); });
  if (!plan.ok()) return raise_module_error(plan.error());
  if (pattern != nullptr) {
    Status selected = plan->select(*pattern);
    if (!selected.ok()) return raise_module_error(selected.error());
  }
  Result<std::unique_ptr<PrefetchPipeline>> pipeline = PrefetchPipeline::start(
      PipelineSources{core.pool, core.caches, core.cache_offsets, core.prefetch_size, core.num_workers, {}},
      std::move(plan).value());
  if (!pipeline.ok()) return raise_module_error(pipeline.error());
  state->pipeline = std::move(pipeline).value();
  return self.release();
}

}  // namespace brivane
