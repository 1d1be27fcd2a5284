// _brivane_internal.verify_cache(runtime, path, quick): the check behind
// `brivane verify`, run on the runtime's workers with the GIL let go.
#include "module/internal_functions.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "cache/verify_cache.h"
#include "module/args.h"
#include "module/errors.h"
#include "runtime/worker_pool.h"

namespace brivane {
namespace {

// Lets other Python threads run while the calling thread waits for the
// workers; the GIL is back when this ends, however the body left.
class GilReleased {
 public:
  GilReleased() : saved_(PyEval_SaveThread()) {}
  ~GilReleased() {
    if (saved_ != nullptr) PyEval_RestoreThread(saved_);
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  // Runs the Python signal handlers (Ctrl-C) with the GIL held for a moment.
  Status check_signals() {
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
    Status status = PyErr_CheckSignals() != 0 ? Status(python_failure()) : ok_status();
    saved_ = PyEval_SaveThread();
    return status;
  }

 private:
  PyThreadState* saved_;
};

PyObject* report_dict(const CacheReport& report) {
  return Py_BuildValue("{s:K,s:K,s:K,s:K}", "samples", static_cast<unsigned long long>(report.samples), "shards",
                       static_cast<unsigned long long>(report.shards), "data_bytes",
                       static_cast<unsigned long long>(report.data_bytes), "stored_bytes",
                       static_cast<unsigned long long>(report.stored_bytes));
}

}  // namespace

PyObject* verify_cache_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<3> params("verify_cache", {"runtime", "path", "quick"});
    std::array<PyObject*, 3> a{};
    if (!params.match(args, kwargs, &a)) return nullptr;
    std::shared_ptr<WorkerPool> pool;
    std::uint64_t num_workers = 0;
    std::string path;
    bool quick = false;
    if (!arg_runtime(a[0], "runtime", &pool, &num_workers) || !arg_str(a[1], "path", &path) ||
        !arg_bool(a[2], "quick", &quick)) {
      return nullptr;
    }
    Result<CacheReport> report = CacheReport{};
    {
      GilReleased released;
      report = verify_cache(*pool, std::filesystem::path(path), quick, [&] { return released.check_signals(); });
    }
    if (!report.ok()) return raise_module_error(report.error());
    return report_dict(report.value());
  });
}

}  // namespace brivane
