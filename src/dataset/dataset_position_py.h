// The underscore methods of CachedDataset that checkpointing and split
// readers build on: read and set the sampling counters, switch shuffled
// epochs to permutations, start an epoch at any position or read only a
// pattern of its positions, and fingerprint the opened caches. Each returns
// a new reference, or nullptr with the exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "dataset/dataset_core.h"

namespace brivane {

// _sampling_state(): dict of epoch_len, sequential_cursor, draw_offset,
// population, table_generation, without_replacement.
PyObject* dataset_sampling_state(DatasetCore& core);

// _set_sampling_counters(sequential_cursor, draw_offset)
PyObject* dataset_set_sampling_counters(DatasetCore& core, PyObject* args, PyObject* kwargs);

// _set_without_replacement(enabled): shuffled datasets only.
PyObject* dataset_set_without_replacement(DatasetCore& core, PyObject* args, PyObject* kwargs);

// _iter_pattern(skip, first, run, stride, count): plans the next epoch as
// iter() does (moving the counters by the whole epoch) and reads only the
// positions the pattern selects (see PositionPattern).
PyObject* dataset_iter_pattern(DatasetCore& core, PyObject* args, PyObject* kwargs);

// _manifest_digests(): per cache, in cache_id order, the SHA-256 (hex) of
// what its manifest records: source name, sample count, and the digests of
// its metadata table, index and shards.
PyObject* dataset_manifest_digests(DatasetCore& core);

}  // namespace brivane
