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

}  // namespace brivane
