// The Python form of one read sample: the (data bytes, metadata dict,
// cache_id, sample_id) tuple that brivane's Sample is made from. Shared by
// per-sample iteration and reads of single rows.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "cache/metadata_value.h"
#include "dataset/prefetch_pipeline.h"
#include "module/py_ref.h"

namespace brivane {

class SampleItems {
 public:
  // The schema's field names as interned str, made once so that every item
  // only adds references to them. False with an exception set on failure.
  bool init(const MetadataSchema& schema);

  // A new tuple, or nullptr with an exception set.
  PyObject* make(const LoadedSample& loaded);

 private:
  PyObject* metadata_dict(const MetadataRow& row);

  std::vector<PyRef> keys_;
  // Per field, the last short string value and its str: categorical fields
  // ("train", "val") repeat, and handing out the same immutable str again
  // saves building one per sample. Never resized after init.
  std::vector<std::pair<std::string, PyRef>> last_text_;
};

}  // namespace brivane
