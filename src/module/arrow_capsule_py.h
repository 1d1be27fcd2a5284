// PyCapsules that hand Arrow C Data Interface structs to pyarrow: the names
// pyarrow's _import_from_c_capsule expects, and one destructor for them all.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <arrow/c/abi.h>

#include <memory>

namespace brivane {

template <class T>
struct ArrowCapsuleName;
template <>
struct ArrowCapsuleName<ArrowSchema> {
  static constexpr const char* value = "arrow_schema";
};
template <>
struct ArrowCapsuleName<ArrowArray> {
  static constexpr const char* value = "arrow_array";
};
template <>
struct ArrowCapsuleName<ArrowArrayStream> {
  static constexpr const char* value = "arrow_array_stream";
};

// Frees the struct; releases it first unless an importer has moved it out
// (and left release null).
template <class T>
void release_arrow_capsule(PyObject* capsule) {
  auto* held = static_cast<T*>(PyCapsule_GetPointer(capsule, ArrowCapsuleName<T>::value));
  if (held == nullptr) {
    PyErr_Clear();
    return;
  }
  if (held->release != nullptr) held->release(held);
  delete held;
}

// A capsule owning `held` (on success the capsule has taken it; on failure,
// nullptr with an exception set, and `held` still owns it).
template <class T>
PyObject* arrow_capsule(std::unique_ptr<T>& held) {
  PyObject* capsule = PyCapsule_New(held.get(), ArrowCapsuleName<T>::value, release_arrow_capsule<T>);
  if (capsule != nullptr) held.release();
  return capsule;
}

}  // namespace brivane
