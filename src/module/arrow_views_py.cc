// arrow_views(schema, array): the columns of an Arrow record batch (or one
// array) handed over through the C Data Interface, as objects NumPy and
// torch take without a copy. pyarrow builds a Python object for every column
// and buffer it shows, a microsecond each; a training batch of a few columns
// paid more for those than the workers paid to read it. Here one call walks
// the structs in C.
//
// Each column becomes:
//   * numeric without nulls: a 1-D buffer with its PEP 3118 format ("q", "d", ...);
//   * binary / fixed-size binary without nulls: a 2-D uint8 buffer (one row per
//     value) when every value has the same length, else (values, offsets), the
//     offsets as the array holds them (not rebased);
//   * utf8 without nulls: a list of str;
//   * boolean without nulls: a bytearray of 0/1 bytes;
//   * anything else (nulls, other types): None, for the caller's own path.
// Buffers are read-only and keep the array alive until the last one goes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <arrow/c/abi.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "module/arrow_capsule_py.h"
#include "module/internal_functions.h"
#include "module/process_cell.h"
#include "module/py_ref.h"

namespace brivane {
namespace {

// A read-only window on memory owned by `owner` (a capsule holding the array).
struct ArrowBufferObject {
  PyObject_HEAD
  PyObject* owner;
  const void* data;
  Py_ssize_t itemsize;
  int ndim;
  Py_ssize_t shape[2];
  Py_ssize_t strides[2];
  char format[2];
};

int buffer_get(PyObject* self, Py_buffer* view, int flags) {
  auto* buffer = reinterpret_cast<ArrowBufferObject*>(self);
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "Arrow buffers are read-only");
    view->obj = nullptr;
    return -1;
  }
  const bool plain_rows = buffer->ndim == 1 || buffer->shape[0] <= 1 || buffer->shape[1] <= 1;
  if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !plain_rows) {
    PyErr_SetString(PyExc_BufferError, "Arrow buffers are laid out in rows (C order)");
    view->obj = nullptr;
    return -1;
  }
  view->buf = const_cast<void*>(buffer->data);
  view->obj = Py_NewRef(self);
  view->len = buffer->itemsize * buffer->shape[0] * (buffer->ndim == 2 ? buffer->shape[1] : 1);
  view->readonly = 1;
  view->itemsize = buffer->itemsize;
  view->format = (flags & PyBUF_FORMAT) ? buffer->format : nullptr;
  view->ndim = buffer->ndim;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? buffer->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? buffer->strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

void buffer_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<ArrowBufferObject*>(self)->owner);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot buffer_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(buffer_get)},
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
    {Py_tp_doc, const_cast<char*>("A read-only view of an Arrow buffer (for numpy.asarray / torch).")},
    {0, nullptr},
};

PyType_Spec buffer_spec = {
    "_brivane_internal.ArrowBuffer",
    static_cast<int>(sizeof(ArrowBufferObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    buffer_slots,
};

ProcessCell buffer_type_cell;

PyTypeObject* buffer_type() {
  return reinterpret_cast<PyTypeObject*>(buffer_type_cell.get([] { return PyType_FromSpec(&buffer_spec); }));
}

const std::uint8_t kEmpty[8] = {};

PyObject* new_buffer(PyObject* owner, const void* data, char format, Py_ssize_t itemsize, Py_ssize_t rows,
                     Py_ssize_t width) {
  // A buffer the array left out may only stand for no bytes at all; else the
  // caller's own path (pyarrow) reports the malformed array.
  if (data == nullptr && rows != 0 && width != 0) return Py_NewRef(Py_None);
  PyTypeObject* type = buffer_type();
  if (type == nullptr) return nullptr;
  auto* buffer = PyObject_New(ArrowBufferObject, type);
  if (buffer == nullptr) return nullptr;
  buffer->owner = Py_NewRef(owner);
  buffer->data = data != nullptr ? data : kEmpty;
  buffer->itemsize = itemsize;
  buffer->format[0] = format;
  buffer->format[1] = '\0';
  buffer->shape[0] = rows;
  buffer->strides[0] = itemsize * width;
  buffer->shape[1] = width;
  buffer->strides[1] = itemsize;
  buffer->ndim = width < 0 ? 1 : 2;
  if (width < 0) buffer->strides[0] = itemsize;
  return reinterpret_cast<PyObject*>(buffer);
}

// The buffer-protocol format and item size of a fixed-width numeric Arrow
// format, or 0.
char numeric_format(std::string_view format, Py_ssize_t* itemsize) {
  if (format.size() != 1) return 0;
  switch (format[0]) {
    case 'c': *itemsize = 1; return 'b';
    case 'C': *itemsize = 1; return 'B';
    case 's': *itemsize = 2; return 'h';
    case 'S': *itemsize = 2; return 'H';
    case 'i': *itemsize = 4; return 'i';
    case 'I': *itemsize = 4; return 'I';
    case 'l': *itemsize = 8; return 'q';
    case 'L': *itemsize = 8; return 'Q';
    case 'e': *itemsize = 2; return 'e';
    case 'f': *itemsize = 4; return 'f';
    case 'g': *itemsize = 8; return 'd';
    default: return 0;
  }
}

template <class Offset>
PyObject* binary_view(PyObject* owner, const ArrowArray& array, std::int64_t at, std::int64_t n, char offset_format) {
  const auto* offsets = static_cast<const Offset*>(array.buffers[1]) + at;
  const auto* values = static_cast<const std::uint8_t*>(array.buffers[2]);
  if (array.buffers[1] == nullptr) {
    // An empty array may come without buffers.
    return n == 0 ? new_buffer(owner, nullptr, 'B', 1, 0, 0) : Py_NewRef(Py_None);
  }
  const Offset first = offsets[0];
  const Offset total = offsets[n] - first;
  if (n == 0) return new_buffer(owner, nullptr, 'B', 1, 0, 0);
  const Offset width = total / n;
  bool equal = width * n == total;
  for (std::int64_t i = 0; equal && i < n; ++i) equal = offsets[i + 1] - offsets[i] == width;
  const std::uint8_t* start = values != nullptr ? values + first : nullptr;
  if (equal) return new_buffer(owner, start, 'B', 1, static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(width));
  PyRef flat = PyRef::steal(new_buffer(owner, start, 'B', 1, static_cast<Py_ssize_t>(total), -1));
  if (!flat || flat.get() == Py_None) return flat.release();
  PyRef bounds = PyRef::steal(new_buffer(owner, offsets, offset_format, sizeof(Offset), static_cast<Py_ssize_t>(n + 1), -1));
  if (!bounds) return nullptr;
  return PyTuple_Pack(2, flat.get(), bounds.get());
}

// Categorical strings repeat: the last few distinct values are reused as
// objects instead of decoding each again.
class RecentStrings {
 public:
  PyObject* get(const char* text, std::size_t size) {
    for (Entry& entry : entries_) {
      if (entry.object != nullptr && entry.size == size && std::memcmp(entry.text, text, size) == 0) {
        return Py_NewRef(entry.object);
      }
    }
    PyObject* object = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "strict");
    if (object == nullptr) return nullptr;
    Entry& slot = entries_[next_++ % kSize];
    slot = Entry{text, size, object};
    return Py_NewRef(object);
  }

 private:
  static constexpr std::size_t kSize = 8;
  struct Entry {
    const char* text = nullptr;
    std::size_t size = 0;
    PyObject* object = nullptr;  // borrowed: the list being built holds it
  };
  Entry entries_[kSize];
  std::size_t next_ = 0;
};

template <class Offset>
PyObject* string_list(const ArrowArray& array, std::int64_t at, std::int64_t n) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list || n == 0) return list.release();
  const auto* offsets = static_cast<const Offset*>(array.buffers[1]) + at;
  const char* values = static_cast<const char*>(array.buffers[2]);
  if (values == nullptr && offsets[n] != offsets[0]) return Py_NewRef(Py_None);  // malformed: pyarrow's path says so
  RecentStrings recent;
  for (std::int64_t i = 0; i < n; ++i) {
    PyObject* text = recent.get(values + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list.release();
}

PyObject* bool_bytes(const ArrowArray& array, std::int64_t at, std::int64_t n) {
  PyRef out = PyRef::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
  if (!out) return nullptr;
  char* bytes = PyByteArray_AS_STRING(out.get());
  const auto* bits = static_cast<const std::uint8_t*>(array.buffers[1]);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t bit = at + i;
    bytes[i] = static_cast<char>((bits[bit >> 3] >> (bit & 7)) & 1);
  }
  return out.release();
}

bool has_nulls(const ArrowArray& array) {
  return array.null_count != 0 && array.n_buffers > 0 && array.buffers[0] != nullptr;
}

// One column: `extra_offset` is its parent's offset (a sliced batch).
PyObject* column_view(PyObject* owner, const ArrowSchema& schema, const ArrowArray& array, std::int64_t extra_offset,
                      std::int64_t n) {
  if (has_nulls(array) || array.dictionary != nullptr) return Py_NewRef(Py_None);
  const std::string_view format = schema.format != nullptr ? schema.format : "";
  const std::int64_t at = array.offset + extra_offset;
  Py_ssize_t itemsize = 0;
  if (const char code = numeric_format(format, &itemsize); code != 0 && array.n_buffers == 2) {
    const auto* data = static_cast<const std::uint8_t*>(array.buffers[1]);
    return new_buffer(owner, data != nullptr ? data + at * itemsize : nullptr, code, itemsize,
                      static_cast<Py_ssize_t>(n), -1);
  }
  if (format == "z" && array.n_buffers == 3) return binary_view<std::int32_t>(owner, array, at, n, 'i');
  if (format == "Z" && array.n_buffers == 3) return binary_view<std::int64_t>(owner, array, at, n, 'q');
  if (format.starts_with("w:") && array.n_buffers == 2) {
    const long width = std::strtol(format.data() + 2, nullptr, 10);
    if (width <= 0) return Py_NewRef(Py_None);
    const auto* data = static_cast<const std::uint8_t*>(array.buffers[1]);
    return new_buffer(owner, data != nullptr ? data + at * width : nullptr, 'B', 1, static_cast<Py_ssize_t>(n), width);
  }
  if (format == "u" && array.n_buffers == 3 && array.buffers[1] != nullptr) return string_list<std::int32_t>(array, at, n);
  if (format == "U" && array.n_buffers == 3 && array.buffers[1] != nullptr) return string_list<std::int64_t>(array, at, n);
  if (format == "b" && array.n_buffers == 2 && (n == 0 || array.buffers[1] != nullptr)) return bool_bytes(array, at, n);
  return Py_NewRef(Py_None);
}

// Moves the struct out of a pyarrow capsule (the C Data Interface lets a
// consumer take it over), into a capsule of ours that releases it.
template <class T>
PyObject* take_capsule(PyObject* capsule) {
  auto* held = static_cast<T*>(PyCapsule_GetPointer(capsule, ArrowCapsuleName<T>::value));
  if (held == nullptr) return nullptr;
  if (held->release == nullptr) {
    PyErr_Format(PyExc_ValueError, "the %s capsule was already consumed", ArrowCapsuleName<T>::value);
    return nullptr;
  }
  auto moved = std::make_unique<T>(*held);
  held->release = nullptr;
  PyObject* ours = arrow_capsule(moved);
  if (ours == nullptr && moved != nullptr) moved->release(moved.get());
  return ours;
}

}  // namespace

PyObject* arrow_views_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"schema", "array", nullptr};
  PyObject* schema_capsule = nullptr;
  PyObject* array_capsule = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:arrow_views", const_cast<char**>(keywords), &schema_capsule,
                                   &array_capsule)) {
    return nullptr;
  }
  PyRef schema_owner = PyRef::steal(take_capsule<ArrowSchema>(schema_capsule));
  if (!schema_owner) return nullptr;
  PyRef owner = PyRef::steal(take_capsule<ArrowArray>(array_capsule));
  if (!owner) return nullptr;
  const auto& schema = *static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_owner.get(), "arrow_schema"));
  const auto& array = *static_cast<ArrowArray*>(PyCapsule_GetPointer(owner.get(), "arrow_array"));
  if (schema.format == nullptr || std::string_view(schema.format) != "+s") {
    return column_view(owner.get(), schema, array, 0, array.length);
  }
  if (schema.n_children != array.n_children || has_nulls(array)) {
    PyErr_SetString(PyExc_ValueError, "arrow_views takes a record batch without null rows");
    return nullptr;
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(array.n_children)));
  if (!list) return nullptr;
  for (std::int64_t i = 0; i < array.n_children; ++i) {
    PyObject* column = column_view(owner.get(), *schema.children[i], *array.children[i], array.offset, array.length);
    if (column == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), column);
  }
  return list.release();
}

}  // namespace brivane
