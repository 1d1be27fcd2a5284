/*
 * Builds the Python tuple for one loaded sample: its data as bytes, a metadata dict keyed by
 * interned field names, then the cache and sample ids. init must run first, since it fills keys_
 * and sizes last_text_ to match them. Each string field remembers its last short value, so a
 * repeated value hands out another reference to the same str.
 */
#include "dataset/sample_item_py.h"

#include <algorithm>

namespace brivane {
namespace {

// Strings up to this length are kept without a heap allocation of their own.
constexpr std::size_t kRememberedTextLimit = 15;

// A hit returns a new reference to the remembered str. A miss builds the str and, if it is at most
// 15 bytes, makes it the field's new memo, so an alternating "train", "val", "train" misses every
// time.
PyObject* text_value(const std::string& text, std::pair<std::string, PyRef>& last) {
  if (last.second && last.first == text) return Py_NewRef(last.second.get());
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (str != nullptr && text.size() <= kRememberedTextLimit) {
    last.first = text;
    last.second = PyRef::borrow(str);
  }
  return str;
}

PyObject* metadata_value(const MetadataValue& value, std::pair<std::string, PyRef>& last_text) {
  // The cases follow the variant's order: bool, int64, double, and string for anything else.
  switch (value.index()) {
    case 0:
      return Py_NewRef(std::get<bool>(value) ? Py_True : Py_False);
    case 1:
      return PyLong_FromLongLong(std::get<std::int64_t>(value));
    case 2:
      return PyFloat_FromDouble(std::get<double>(value));
    default:
      return text_value(std::get<std::string>(value), last_text);
  }
}

}  // namespace

bool SampleItems::init(const MetadataSchema& schema) {
  keys_.reserve(schema.size());
  for (const MetadataField& field : schema) {
    PyObject* key = PyUnicode_FromStringAndSize(field.name.data(), static_cast<Py_ssize_t>(field.name.size()));
    if (key == nullptr) return false;
    PyUnicode_InternInPlace(&key);
    keys_.push_back(PyRef::steal(key));
  }
  last_text_.resize(keys_.size());
  return true;
}

PyObject* SampleItems::metadata_dict(const MetadataRow& row) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Taking the minimum means a row longer or shorter than the schema gives a dict of just the
  // shared leading fields instead of reading out of range.
  const std::size_t n = std::min({row.size(), keys_.size(), last_text_.size()});
  for (std::size_t i = 0; i < n; ++i) {
    PyRef value = PyRef::steal(metadata_value(row[i], last_text_[i]));
    // On failure the PyRef drops the partly filled dict, and nullptr returns with Python's
    // exception set.
    if (!value || PyDict_SetItem(dict.get(), keys_[i].get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* SampleItems::make(const LoadedSample& loaded) {
  const auto data = loaded.sample.data();
  PyRef bytes = PyRef::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
  if (!bytes) return nullptr;
  PyRef dict = PyRef::steal(metadata_dict(loaded.sample.metadata));
  if (!dict) return nullptr;
  PyRef cache_id = PyRef::steal(PyLong_FromUnsignedLongLong(loaded.cache_id));
  if (!cache_id) return nullptr;
  PyRef sample_id = PyRef::steal(PyLong_FromUnsignedLongLong(loaded.sample_id));
  if (!sample_id) return nullptr;
  // PyTuple_SET_ITEM steals each reference, so every PyRef gives up ownership to the tuple. An
  // earlier return frees the objects already built.
  PyObject* tuple = PyTuple_New(4);
  if (tuple == nullptr) return nullptr;
  PyTuple_SET_ITEM(tuple, 0, bytes.release());
  PyTuple_SET_ITEM(tuple, 1, dict.release());
  PyTuple_SET_ITEM(tuple, 2, cache_id.release());
  PyTuple_SET_ITEM(tuple, 3, sample_id.release());
  return tuple;
}

}  // namespace brivane
