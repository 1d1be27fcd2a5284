// _brivane_internal.default_table(paths): the table a dataset over the caches
// starts from, read on the calling thread (no runtime, no worker) and handed
// to pyarrow as an Arrow C stream, without a copy.
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache/metadata_table.h"
#include "module/args.h"
#include "module/arrow_capsule_py.h"
#include "module/errors.h"
#include "module/internal_functions.h"
#include "runtime/error.h"
#include "table/default_export.h"

namespace brivane {
namespace {

Result<PyObject*> export_stream(ExportTable table) {
  auto reader = arrow::RecordBatchReader::Make(std::move(table.batches), std::move(table.schema));
  if (!reader.ok()) return arrow_status_error(reader.status());
  auto stream = std::make_unique<ArrowArrayStream>();
  if (arrow::Status st = arrow::ExportRecordBatchReader(*reader, stream.get()); !st.ok()) {
    return arrow_status_error(st);
  }
  PyObject* capsule = arrow_capsule(stream);
  if (capsule == nullptr) stream->release(stream.get());
  return capsule;
}

}  // namespace

PyObject* default_table_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<1> params("default_table", {"paths"});
    std::array<PyObject*, 1> a{};
    if (!params.match(args, kwargs, &a)) return nullptr;
    std::vector<std::string> paths;
    if (!arg_paths(a[0], "paths", &paths)) return nullptr;
    std::vector<std::filesystem::path> dirs(paths.begin(), paths.end());
    Result<ExportTable> table = read_default_table(dirs);
    if (!table.ok()) return raise_module_error(table.error());
    Result<PyObject*> capsule = export_stream(std::move(table).value());
    if (!capsule.ok()) return raise_module_error(capsule.error());
    return capsule.value();
  });
}

}  // namespace brivane
