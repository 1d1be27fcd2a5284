// One row of a CachedDataset read on the calling thread, for map-style
// loaders: a sample at a time through the workers would pay two thread
// hand-offs (tens of microseconds) for a read of a few.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "dataset/dataset_core.h"

namespace brivane {

// _row(row): active-table row `row` read on the calling thread (the
// interpreter lock released for the read) as the (data, metadata, cache_id,
// sample_id) tuple per-sample iteration yields; the same errors as reading
// it there. Moves no sampling counter.
PyObject* dataset_row(DatasetCore& core, PyObject* args, PyObject* kwargs);

}  // namespace brivane
