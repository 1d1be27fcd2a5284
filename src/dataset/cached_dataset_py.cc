// CachedDataset: the Python object holding one DatasetCore.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dataset/batch_iterator_py.h"
#include "dataset/dataset_row_py.h"
#include "dataset/dataset_core.h"
#include "dataset/dataset_iterator_py.h"
#include "dataset/dataset_open.h"
#include "dataset/dataset_position_py.h"
#include "dataset/sampling_state.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/py_ref.h"
#include "module/registry.h"
#include "module/text_signature.h"
#include "runtime/worker_pool.h"
#include "table/table_methods_py.h"

namespace brivane {
namespace {

// tp_alloc hands back raw memory, so the shared_ptr after the header is built in place by
// dataset_new and destroyed by hand in dataset_dealloc.
struct DatasetObject {
  PyObject_HEAD
  std::shared_ptr<DatasetCore> core;
};

// This assumes `self` came from dataset_new, the only place that builds `core`, and only after the
// open succeeded.
DatasetCore& core_of(PyObject* self) { return *reinterpret_cast<DatasetObject*>(self)->core; }

// The dataset is opened before the Python object is allocated, so a failed open leaves no
// half-built object to free.
PyObject* dataset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    // Built once and shared by every call; the order of the names fixes the index of each value
    // below.
    static const Parameters<6> params(
        "CachedDataset", {"runtime", "paths", "seed", "prefetch_size", "shuffle", "validate_cache"});
    std::array<PyObject*, 6> values{};
    if (!params.match(args, kwargs, &values)) return nullptr;
    std::shared_ptr<WorkerPool> pool;
    std::uint64_t num_workers = 0;
    std::vector<std::string> paths;
    DatasetSettings settings;
    // Each arg_ call sets a Python error when it fails, and the chain stops at the first bad
    // argument. The runtime yields both the pool and the worker count.
    if (!arg_runtime(values[0], "runtime", &pool, &num_workers) || !arg_paths(values[1], "paths", &paths) ||
        !arg_u64(values[2], "seed", &settings.seed) ||
        !arg_u64(values[3], "prefetch_size", &settings.prefetch_size) ||
        !arg_bool(values[4], "shuffle", &settings.shuffle) ||
        !arg_bool(values[5], "validate_cache", &settings.validate_cache)) {
      return nullptr;
    }
    Result<std::shared_ptr<DatasetCore>> core = open_dataset(std::move(pool), num_workers, paths, settings);
    if (!core.ok()) return raise_module_error(core.error());
    PyObject* self = type->tp_alloc(type, 0);
    // When allocation fails, the opened core is released as `core` goes out of scope.
    if (self == nullptr) return nullptr;
    new (&reinterpret_cast<DatasetObject*>(self)->core) std::shared_ptr<DatasetCore>(std::move(core).value());
    return self;
  });
}

// The type is read before the memory is freed. Heap types created from a spec are referenced by
// their instances, so the type is released last.
void dataset_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Iterators keep what they read (pool, caches, offsets) on their own.
  reinterpret_cast<DatasetObject*>(self)->core.~shared_ptr<DatasetCore>();
  type->tp_free(self);
  Py_DECREF(type);
}

// The length is read under the sampling state's lock. -1 with a Python error set reports a
// failure, as the length slot requires.
Py_ssize_t dataset_len(PyObject* self) {
  return guard_entry([&]() -> Py_ssize_t {
    Result<std::uint64_t> len = with_sampling_state(
        core_of(self), [](SamplingState& sampling) -> Result<std::uint64_t> { return sampling.epoch_len; });
    if (!len.ok()) {
      raise_module_error(len.error());
      return -1;
    }
    // An epoch longer than PY_SSIZE_T_MAX cannot be returned as a Python length, so OverflowError
    // is raised instead.
    if (len.value() > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetNone(PyExc_OverflowError);
      return -1;
    }
    return static_cast<Py_ssize_t>(len.value());
  });
}

PyObject* dataset_iter(PyObject* self) {
  return guard_entry([&]() -> PyObject* { return iterate_dataset(core_of(self)); });
}

// Parses one unsigned epoch_len and stores it into the sampling state under its lock.
PyObject* dataset_set_epoch_len(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<1> params("set_epoch_len", {"epoch_len"});
    std::array<PyObject*, 1> values{};
    if (!params.match(args, kwargs, &values)) return nullptr;
    std::uint64_t epoch_len = 0;
    if (!arg_u64(values[0], "epoch_len", &epoch_len)) return nullptr;
    // A zero is refused before the lock, whatever state the lock is in.
    if (epoch_len == 0) return raise_module_error(ModuleError::invalid_argument("epoch_len must be at least 1"));
    // The update runs inside with_sampling_state, and its Status is passed back out.
    Status set = with_sampling_state(core_of(self),
                                     [&](SamplingState& sampling) { return set_epoch_len(sampling, epoch_len); });
    if (!set.ok()) return raise_module_error(set.error());
    Py_RETURN_NONE;
  });
}

PyObject* dataset_metadata_ipc_method(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* { return dataset_metadata_ipc(core_of(self)); });
}

// Both replacement methods take one argument, `ipc`, as bytes.
PyObject* update_with(PyObject* self, PyObject* args, PyObject* kwargs, const Parameters<1>& params) {
  // The params object carries the method name used in argument errors. Both methods then make the
  // same dataset_update_metadata_ipc call, so they differ only in that name.
  std::array<PyObject*, 1> values{};
  if (!params.match(args, kwargs, &values)) return nullptr;
  PyObject* ipc = nullptr;
  if (!arg_bytes(values[0], "ipc", &ipc)) return nullptr;
  return dataset_update_metadata_ipc(core_of(self), ipc);
}

PyObject* dataset_update_metadata_ipc_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<1> params("update_metadata_ipc", {"ipc"});
    return update_with(self, args, kwargs, params);
  });
}

PyObject* dataset_set_samples_metadata_ipc_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<1> params("set_samples_metadata_ipc", {"ipc"});
    return update_with(self, args, kwargs, params);
  });
}

PyObject* dataset_sampling_state_method(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* { return dataset_sampling_state(core_of(self)); });
}

PyObject* dataset_set_sampling_counters_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* { return dataset_set_sampling_counters(core_of(self), args, kwargs); });
}

PyObject* dataset_set_without_replacement_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* { return dataset_set_without_replacement(core_of(self), args, kwargs); });
}

PyObject* dataset_iter_pattern_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* { return dataset_iter_pattern(core_of(self), args, kwargs); });
}

PyObject* dataset_iter_batches_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* { return dataset_iter_batches(core_of(self), args, kwargs); });
}

PyObject* dataset_row_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* { return dataset_row(core_of(self), args, kwargs); });
}

PyObject* dataset_take_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* { return dataset_take(core_of(self), args, kwargs); });
}

PyObject* dataset_manifest_digests_method(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* { return dataset_manifest_digests(core_of(self)); });
}

// Casting through a plain function pointer type avoids the compiler's mismatched function cast
// warning. Combined with METH_KEYWORDS, the three-argument function is called with its keyword
// dictionary.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// A null entry ends the table. metadata_ipc and samples_metadata_ipc are both bound to the same
// function and differ only in their doc strings.
PyMethodDef dataset_methods[] = {
    {"metadata_ipc", dataset_metadata_ipc_method, METH_NOARGS, kMetadataIpcDoc},
    {"samples_metadata_ipc", dataset_metadata_ipc_method, METH_NOARGS, kSamplesMetadataIpcDoc},
    {"update_metadata_ipc", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                dataset_update_metadata_ipc_method)),
     METH_VARARGS | METH_KEYWORDS, kUpdateMetadataIpcDoc},
    {"set_samples_metadata_ipc",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dataset_set_samples_metadata_ipc_method)),
     METH_VARARGS | METH_KEYWORDS, kSetSamplesMetadataIpcDoc},
    {"set_epoch_len", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dataset_set_epoch_len)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("set_epoch_len", "($self, epoch_len)", "Set the finite number of samples emitted by future iterators.")},
    {"_sampling_state", dataset_sampling_state_method, METH_NOARGS,
     BRV_DOC("_sampling_state", "($self)", "The sampling counters, epoch length and active population size.")},
    {"_set_sampling_counters", with_keywords<dataset_set_sampling_counters_method>(), METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("_set_sampling_counters", "($self, sequential_cursor, draw_offset)",
             "Set where the next epoch starts.")},
    {"_set_without_replacement", with_keywords<dataset_set_without_replacement_method>(),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("_set_without_replacement", "($self, enabled)",
             "Make later shuffled epochs walk seeded permutations instead of drawing with replacement.")},
    {"_iter_pattern", with_keywords<dataset_iter_pattern_method>(), METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("_iter_pattern", "($self, skip, first, run, stride, count)",
             "Plan the next epoch and iterate only the positions the pattern selects.")},
    {"_iter_batches", with_keywords<dataset_iter_batches_method>(), METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("_iter_batches", "($self, batch_size, columns, drop_last, pattern)",
             "Plan the next epoch and iterate it as Arrow record batches (ArrowSchema, ArrowArray capsule pairs).")},
    {"_take", with_keywords<dataset_take_method>(), METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("_take", "($self, rows, columns)",
             "The given active-table rows (a uint64 buffer) as one Arrow record batch (a capsule pair).")},
    {"_row", with_keywords<dataset_row_method>(), METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("_row", "($self, row)",
             "Active-table row `row` read on the calling thread, as the (data, metadata, cache_id, sample_id) tuple\n"
             "iteration yields.")},
    {"_manifest_digests", dataset_manifest_digests_method, METH_NOARGS,
     BRV_DOC("_manifest_digests", "($self)", "A digest of each cache's manifest, in cache order.")},
    {nullptr, nullptr, 0, nullptr},
};

// Py_sq_length is what backs len(); iteration goes through dataset_iter.
PyType_Slot dataset_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(dataset_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dataset_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(dataset_iter)},
    {Py_sq_length, reinterpret_cast<void*>(dataset_len)},
    {Py_tp_methods, dataset_methods},
    {Py_tp_doc, const_cast<char*>(
                    BRV_DOC("CachedDataset", "(runtime, paths, seed, prefetch_size, shuffle, validate_cache)", ""))},
    {0, nullptr},
};

// The object size is sizeof(DatasetObject) with no variable part; Py_TPFLAGS_BASETYPE allows
// Python subclasses.
PyType_Spec dataset_spec = {
    "_brivane.CachedDataset",
    static_cast<int>(sizeof(DatasetObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    dataset_slots,
};

}  // namespace

// PyRef owns the new type's reference. PyModule_AddObjectRef takes its own, so ours is released on
// return. A failure returns -1 with the Python error set.
int add_cached_dataset(PyObject* module) {
  PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &dataset_spec, nullptr));
  if (!type) return -1;
  return PyModule_AddObjectRef(module, "CachedDataset", type.get());
}

}  // namespace brivane
