// The functions of _brivane_internal: native helpers of the brivane package
// that are no part of _brivane's own surface.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brivane {

// Adds every function below to `module`; 0, or -1 with an exception set.
int add_internal_functions(PyObject* module);

// verify_cache(runtime, path, quick) -> dict (cache/verify_cache_py.cc).
PyObject* verify_cache_entry(PyObject* module, PyObject* args, PyObject* kwargs);

// read_manifest(path) -> dict (cache/manifest_py.cc).
PyObject* read_manifest_entry(PyObject* module, PyObject* args, PyObject* kwargs);
// parse_manifest(data) -> dict, from the bytes of a manifest.json (cache/manifest_py.cc).
PyObject* parse_manifest_entry(PyObject* module, PyObject* args, PyObject* kwargs);

// default_table(paths) -> Arrow C stream capsule (table/default_table_py.cc).
PyObject* default_table_entry(PyObject* module, PyObject* args, PyObject* kwargs);

// Remote caches (remote/shard_store_py.cc): open_shard_store(cache_limit,
// fetchers) -> store capsule; attach_remote_cache(store, local_dir, uri,
// shown) -> supply capsule; detach_remote_cache(local_dir, supply);
// shard_store_stats(store) -> dict; close_shard_stores().
PyObject* open_shard_store_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* attach_remote_cache_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* detach_remote_cache_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* shard_store_stats_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* close_shard_stores_entry(PyObject* module, PyObject* args);

// arrow_views(schema, array) -> the columns of a record batch (or one array)
// handed over as Arrow C capsules, as buffers NumPy views (module/arrow_views_py.cc).
PyObject* arrow_views_entry(PyObject* module, PyObject* args, PyObject* kwargs);

// slot_claim(memory, count) -> index or -1; slot_adjust(memory, index, delta)
// -> count: atomic holder counts of a ring's slots in shared memory
// (module/slot_counts_py.cc).
PyObject* slot_claim_entry(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* slot_adjust_entry(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace brivane
