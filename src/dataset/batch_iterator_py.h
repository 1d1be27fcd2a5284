// Batches of a CachedDataset for Python: the underscore methods _iter_batches
// and _take, whose batches reach pyarrow through the Arrow C Data Interface
// as (ArrowSchema, ArrowArray) capsule pairs, without a copy. Waiting for the
// workers releases the interpreter lock and runs signal handlers every few
// milliseconds.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "dataset/dataset_core.h"

namespace brivane {

// _iter_batches(batch_size, columns, drop_last, pattern): plans the next
// epoch as iter() does (pattern: None or (skip, first, run, stride, count),
// as _iter_pattern) and returns an iterator of capsule pairs, one per batch
// of batch_size consecutive items (the last one short unless drop_last).
PyObject* dataset_iter_batches(DatasetCore& core, PyObject* args, PyObject* kwargs);

// _take(rows, columns): the active-table rows (a C-contiguous buffer of
// uint64) read on the workers as one batch: a capsule pair.
PyObject* dataset_take(DatasetCore& core, PyObject* args, PyObject* kwargs);

}  // namespace brivane
