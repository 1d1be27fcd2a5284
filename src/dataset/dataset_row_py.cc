#include "dataset/dataset_row_py.h"

#include <array>
#include <optional>
#include <utility>

#include "cache/read_sample.h"
#include "cache/shard_reader_cache.h"
#include "dataset/active_rows.h"
#include "dataset/prefetch_pipeline.h"
#include "dataset/sample_item_py.h"
#include "module/args.h"
#include "module/errors.h"

namespace brivane {

PyObject* dataset_row(DatasetCore& core, PyObject* args, PyObject* kwargs) {
  static const Parameters<1> params("_row", {"row"});
  std::array<PyObject*, 1> values{};
  if (!params.match(args, kwargs, &values)) return nullptr;
  if (!PyLong_Check(values[0])) {
    PyErr_Format(PyExc_TypeError, "row must be an int, got %s", Py_TYPE(values[0])->tp_name);
    return nullptr;
  }
  const unsigned long long row = PyLong_AsUnsignedLongLong(values[0]);
  if (row == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  SampleItems items;
  if (!items.init(core.schema)) return nullptr;
  const std::uint64_t wanted = row;
  Result<std::vector<std::uint64_t>> physical = physical_rows(core, {&wanted, 1});
  if (!physical.ok()) return raise_module_error(physical.error());
  Result<SampleLocation> at = locate_sample(*core.cache_offsets, *core.caches, physical->front());
  if (!at.ok()) return raise_module_error(at.error());
  const OpenedCache& cache = *(*core.caches)[at->cache_id];
  // The read needs no worker thread, so a process forked off this one (a
  // DataLoader worker) may read local caches; a cache on object storage
  // downloads on threads that a forked child does not have.
  if (cache.supply) {
    if (Status same = core.pool->check_process(); !same.ok()) return raise_module_error(same.error());
  }
  std::optional<Result<SampleData>> read;
  // A read may wait for the disk, or for a shard's download.
  Py_BEGIN_ALLOW_THREADS read.emplace(read_sample(cache, at->sample_id, this_thread_reader_cache()));
  Py_END_ALLOW_THREADS
  if (!read->ok()) return raise_module_error(read->error());
  LoadedSample loaded{std::move(*read).value(), at->cache_id, at->sample_id};
  return items.make(loaded);
}

}  // namespace brivane
