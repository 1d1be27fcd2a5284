/*
 * Python entry points that read and set a dataset's sampling counters, switch sampling without
 * replacement on or off, start an epoch narrowed to a position pattern, and fingerprint each
 * cache's manifest. All counter access goes through with_sampling_state, so it happens under the
 * dataset's lock, and a poisoned lock comes back as a raised WorkerFailed. Arguments are parsed
 * and checked before the lock is taken. Python objects are built only after the lock is released,
 * from values copied out while it was held.
 */
#include "dataset/dataset_position_py.h"

#include <array>
#include <string>

#include "cache/sha256.h"
#include "dataset/dataset_iterator_py.h"
#include "dataset/sampling_state.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/py_ref.h"

namespace brivane {
namespace {

// A plain copy of the counters taken under the lock, so the dict can be built after the lock is
// released.
struct CountersView {
  std::uint64_t epoch_len, sequential_cursor, draw_offset, population, table_generation;
  bool without_replacement;
};

// Takes ownership of `value` even when the insertion fails. A null value from a failed constructor
// returns false, with the constructor's exception left set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// A fixed tag line comes first, then the fields in a fixed order, with shard digests in shard
// order; changing any field, or reordering the shards, changes the result.
std::string manifest_digest(const Manifest& manifest) {
  // One field per line; none of them can hold a newline that would let two
  // different manifests run together (names are checked, digests are hex).
  Sha256 digest;
  auto line = [&](const std::string& text) {
    digest.update(text.data(), text.size());
    digest.update("\n", 1);
  };
  line("brivane-cache-fingerprint-1");
  line(manifest.source_name);
  line(std::to_string(manifest.sample_count));
  line(manifest.metadata_sha256);
  line(manifest.index_sha256);
  for (const ShardManifest& shard : manifest.shards) line(shard.sha256);
  return digest.hex_digest();
}

}  // namespace

PyObject* dataset_sampling_state(DatasetCore& core) {
  // population is computed from core.total and the state, under the same lock as the other
  // counters.
  Result<CountersView> view = with_sampling_state(core, [&](SamplingState& s) -> Result<CountersView> {
    return CountersView{s.epoch_len,  s.sequential_cursor,    s.draw_offset, active_population(s, core.total),
                        s.table_generation, s.without_replacement};
  });
  if (!view.ok()) return raise_module_error(view.error());
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const CountersView& v = view.value();
  // The || chain stops at the first failure; the partly filled dict is released by its PyRef.
  if (!set_item(dict.get(), "epoch_len", PyLong_FromUnsignedLongLong(v.epoch_len)) ||
      !set_item(dict.get(), "sequential_cursor", PyLong_FromUnsignedLongLong(v.sequential_cursor)) ||
      !set_item(dict.get(), "draw_offset", PyLong_FromUnsignedLongLong(v.draw_offset)) ||
      !set_item(dict.get(), "population", PyLong_FromUnsignedLongLong(v.population)) ||
      !set_item(dict.get(), "table_generation", PyLong_FromUnsignedLongLong(v.table_generation)) ||
      !set_item(dict.get(), "without_replacement", PyBool_FromLong(v.without_replacement))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* dataset_set_sampling_counters(DatasetCore& core, PyObject* args, PyObject* kwargs) {
  static const Parameters<2> params("_set_sampling_counters", {"sequential_cursor", "draw_offset"});
  std::array<PyObject*, 2> values{};
  if (!params.match(args, kwargs, &values)) return nullptr;
  std::uint64_t cursor = 0, offset = 0;
  // Either conversion failing returns with the converter's exception already set.
  if (!arg_u64(values[0], "sequential_cursor", &cursor) || !arg_u64(values[1], "draw_offset", &offset)) {
    return nullptr;
  }
  // Any validation of the two values against core.total happens inside set_sampling_counters,
  // while the lock is held.
  Status set = with_sampling_state(
      core, [&](SamplingState& s) { return set_sampling_counters(s, core.total, cursor, offset); });
  if (!set.ok()) return raise_module_error(set.error());
  Py_RETURN_NONE;
}

PyObject* dataset_set_without_replacement(DatasetCore& core, PyObject* args, PyObject* kwargs) {
  static const Parameters<1> params("_set_without_replacement", {"enabled"});
  std::array<PyObject*, 1> values{};
  if (!params.match(args, kwargs, &values)) return nullptr;
  bool enabled = false;
  if (!arg_bool(values[0], "enabled", &enabled)) return nullptr;
  // Refused before the lock is taken, so an unshuffled dataset's state is left as it was. Turning
  // the mode off is always accepted.
  if (enabled && !core.shuffle) {
    return raise_module_error(ModuleError::invalid_argument("sampling without replacement needs a shuffled dataset"));
  }
  Status set = with_sampling_state(core, [&](SamplingState& s) -> Status {
    s.without_replacement = enabled;
    return ok_status();
  });
  if (!set.ok()) return raise_module_error(set.error());
  Py_RETURN_NONE;
}

PyObject* dataset_iter_pattern(DatasetCore& core, PyObject* args, PyObject* kwargs) {
  static const Parameters<5> params("_iter_pattern", {"skip", "first", "run", "stride", "count"});
  std::array<PyObject*, 5> values{};
  if (!params.match(args, kwargs, &values)) return nullptr;
  PositionPattern pattern;
  if (!arg_u64(values[0], "skip", &pattern.skip) || !arg_u64(values[1], "first", &pattern.first) ||
      !arg_u64(values[2], "run", &pattern.run) || !arg_u64(values[3], "stride", &pattern.stride) ||
      !arg_u64(values[4], "count", &pattern.count)) {
    return nullptr;
  }
  // Refused before the epoch is planned, so a bad call moves no counter.
  if (pattern.run == 0) return raise_module_error(ModuleError::invalid_argument("run must be at least 1"));
  // A count of 0 passes; the epoch is still planned, so the counters move even though the iterator
  // yields nothing.
  return iterate_dataset(core, &pattern);
}

PyObject* dataset_manifest_digests(DatasetCore& core) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& cache : *core.caches) {
    const std::string digest = manifest_digest(cache->manifest);
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(digest.data(), static_cast<Py_ssize_t>(digest.size())));
    // A failure here drops the partial list and returns nullptr with the exception set.
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace brivane
