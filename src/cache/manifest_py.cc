// _brivane_internal.read_manifest(path) and parse_manifest(data): a cache's
// manifest.json through the native reader (regular files only, the format
// version checked), as plain Python values for `brivane.read_cache_info`.
#include <array>
#include <filesystem>
#include <string>

#include "cache/manifest.h"
#include "cache/metadata_value.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/internal_functions.h"
#include "module/py_ref.h"

namespace brivane {
namespace {

// Builds the str from an explicit length, so it does not stop at NUL bytes. Returns a new
// reference, or nullptr with a Python exception set.
PyObject* text(std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// New reference, or nullptr with an exception set.
PyObject* manifest_dict(const Manifest& m) {
  // The list is pre-sized, and PyList_SET_ITEM steals each item's reference. On an early return,
  // the PyRef releases the list along with the items already placed.
  PyRef schema = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(m.metadata_schema.size())));
  if (!schema) return nullptr;
  for (std::size_t i = 0; i < m.metadata_schema.size(); ++i) {
    const MetadataField& field = m.metadata_schema[i];
    const std::string_view kind = kind_text(field.kind);
    // Each field becomes a (name, kind) tuple of two str, for example ("label", "string").
    PyObject* item = Py_BuildValue("(s#s#)", field.name.data(), static_cast<Py_ssize_t>(field.name.size()),
                                   kind.data(), static_cast<Py_ssize_t>(kind.size()));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(schema.get(), static_cast<Py_ssize_t>(i), item);
  }
  PyRef shards = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(m.shards.size())));
  if (!shards) return nullptr;
  for (std::size_t i = 0; i < m.shards.size(); ++i) {
    const ShardManifest& s = m.shards[i];
    const std::string_view algo = algo_text(s.compression.algo);
    // The "K" format carries full 64-bit lengths. algo and ratio from the nested compression
    // object become flat keys of the shard's dict.
    PyObject* item = Py_BuildValue(
        "{s:s#,s:K,s:K,s:s#,s:d,s:s#}", "name", s.name.data(), static_cast<Py_ssize_t>(s.name.size()),
        "uncompressed_byte_len", static_cast<unsigned long long>(s.uncompressed_byte_len), "byte_len",
        static_cast<unsigned long long>(s.byte_len), "algo", algo.data(), static_cast<Py_ssize_t>(algo.size()),
        "ratio", s.compression.ratio, "sha256", s.sha256.data(), static_cast<Py_ssize_t>(s.sha256.size()));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(shards.get(), static_cast<Py_ssize_t>(i), item);
  }
  // All three strings are built before any is checked, and the PyRefs release whichever did
  // succeed.
  PyRef source = PyRef::steal(text(m.source_name));
  PyRef metadata_sha = PyRef::steal(text(m.metadata_sha256));
  PyRef index_sha = PyRef::steal(text(m.index_sha256));
  if (!source || !metadata_sha || !index_sha) return nullptr;
  // The "O" format adds its own references, and the PyRefs drop theirs on return, so the dict ends
  // up holding the only ones.
  return Py_BuildValue("{s:I,s:O,s:K,s:O,s:O,s:O,s:O}", "format_version", static_cast<unsigned>(m.format_version),
                       "source_name", source.get(), "sample_count", static_cast<unsigned long long>(m.sample_count),
                       "metadata_schema", schema.get(), "metadata_sha256", metadata_sha.get(), "index_sha256",
                       index_sha.get(), "shards", shards.get());
}

}  // namespace

// read_manifest(path) takes the cache directory, not the file. read_manifest_file adds the
// manifest's file name to it.
PyObject* read_manifest_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    // Built once, on the first call, and shared by later calls.
    static const Parameters<1> params("read_manifest", {"path"});
    std::array<PyObject*, 1> a{};
    if (!params.match(args, kwargs, &a)) return nullptr;
    std::string path;
    if (!arg_str(a[0], "path", &path)) return nullptr;
    Result<Manifest> manifest = read_manifest_file(std::filesystem::path(path));
    // Read and parse failures, including a wrong format version, surface as the module's exception
    // for that error.
    if (!manifest.ok()) return raise_module_error(manifest.error());
    return manifest_dict(manifest.value());
  });
}

// parse_manifest(data) applies the same parse and version check as read_manifest to bytes the
// caller already has.
PyObject* parse_manifest_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<1> params("parse_manifest", {"data"});
    std::array<PyObject*, 1> a{};
    if (!params.match(args, kwargs, &a)) return nullptr;
    PyObject* data = nullptr;
    if (!arg_bytes(a[0], "data", &data)) return nullptr;
    // The view points into the bytes object's storage and is used only during this call. The
    // returned dict holds copies.
    const std::string_view text(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    Result<Manifest> manifest = parse_manifest_document(text);
    if (!manifest.ok()) return raise_module_error(manifest.error());
    return manifest_dict(manifest.value());
  });
}

}  // namespace brivane
