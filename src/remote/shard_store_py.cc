// _brivane_internal functions behind brivane's remote caches: a ShardStore
// (held by a capsule) and the caches attached to it, registered for their
// local directories so that opening the dataset finds their supplies.
#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "cache/shard_supply.h"
#include "module/args.h"
#include "module/errors.h"
#include "module/internal_functions.h"
#include "module/py_ref.h"
#include "remote/shard_store.h"

namespace brivane {
namespace {

// The capsule names double as type tags: unwrap accepts a capsule only when its name matches, so a
// supply capsule passed as a store fails with TypeError.
constexpr const char* kStoreCapsule = "brivane.ShardStore";
constexpr const char* kSupplyCapsule = "brivane.ShardSupply";

template <class T>
void delete_capsule(PyObject* capsule) {
  // The capsule owns a heap-allocated shared_ptr, not the object itself; deleting it drops one
  // reference, so the store or supply outlives the capsule while anything else still holds it.
  delete static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

template <class T>
PyObject* wrap(std::shared_ptr<T> object, const char* name) {
  auto* held = new std::shared_ptr<T>(std::move(object));
  PyObject* capsule = PyCapsule_New(held, name, delete_capsule<T>);
  // PyCapsule_New has set a Python exception when it returns null, and no destructor will ever run
  // for `held`, so it is freed here and the null is returned as the entry point's failure.
  if (capsule == nullptr) delete held;
  return capsule;
}

template <class T>
std::shared_ptr<T>* unwrap(PyObject* capsule, const char* name, const char* arg) {
  if (!PyCapsule_IsValid(capsule, name)) {
    PyErr_Format(PyExc_TypeError, "%s must be a %s capsule", arg, name);
    return nullptr;
  }
  // The pointer is into the capsule's own storage, valid only while the capsule lives; callers
  // dereference it twice to reach the object.
  return static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, name));
}

}  // namespace

PyObject* open_shard_store_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<2> params("open_shard_store", {"cache_limit", "fetchers"});
    std::array<PyObject*, 2> a{};
    if (!params.match(args, kwargs, &a)) return nullptr;
    ShardStoreSettings settings;
    std::uint64_t fetchers = 0;
    if (!arg_u64(a[0], "cache_limit", &settings.cache_limit) || !arg_u64(a[1], "fetchers", &fetchers)) return nullptr;
    // The range is checked on the 64-bit value before narrowing, so a value such as 2^32 + 1
    // cannot wrap to an accepted count.
    if (fetchers == 0 || fetchers > 256) {
      PyErr_SetString(PyExc_ValueError, "fetchers must be between 1 and 256");
      return nullptr;
    }
    settings.fetchers = static_cast<unsigned>(fetchers);
    return wrap(ShardStore::create(settings), kStoreCapsule);
  });
}

PyObject* attach_remote_cache_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<4> params("attach_remote_cache", {"store", "local_dir", "uri", "shown"});
    std::array<PyObject*, 4> a{};
    if (!params.match(args, kwargs, &a)) return nullptr;
    auto* store = unwrap<ShardStore>(a[0], kStoreCapsule, "store");
    if (store == nullptr) return nullptr;
    std::string local_dir, uri, shown;
    if (!arg_str(a[1], "local_dir", &local_dir) || !arg_str(a[2], "uri", &uri) || !arg_str(a[3], "shown", &shown)) {
      return nullptr;
    }
    // Result has no default constructor, so supply starts from a placeholder failure that both
    // branches below overwrite.
    Result<std::shared_ptr<ShardSupply>> supply = ModuleError::worker_failed();
    // The GIL is released while parsing the URI and attaching, which touch disk and the object
    // store; only plain C++ strings, already copied out of the arguments, are used inside.
    Py_BEGIN_ALLOW_THREADS
    Result<RemoteDir> remote = remote_dir(uri, shown);
    if (remote.ok()) {
      supply = (*store)->attach(local_dir, std::move(remote).value());
    } else {
      supply = std::move(remote).error();
    }
    Py_END_ALLOW_THREADS
    if (!supply.ok()) return raise_module_error(supply.error());
    // Registering under local_dir is what lets opening the dataset find this supply; the registry
    // and the returned capsule each hold their own reference.
    register_shard_supply(local_dir, supply.value());
    return wrap(std::move(supply).value(), kSupplyCapsule);
  });
}

PyObject* detach_remote_cache_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<2> params("detach_remote_cache", {"local_dir", "supply"});
    std::array<PyObject*, 2> a{};
    if (!params.match(args, kwargs, &a)) return nullptr;
    std::string local_dir;
    if (!arg_str(a[0], "local_dir", &local_dir)) return nullptr;
    auto* supply = unwrap<ShardSupply>(a[1], kSupplyCapsule, "supply");
    if (supply == nullptr) return nullptr;
    // Only the registration is dropped; the supply itself lives on while the capsule or any reader
    // still holds it.
    unregister_shard_supply(local_dir, supply->get());
    Py_RETURN_NONE;
  });
}

PyObject* shard_store_stats_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<1> params("shard_store_stats", {"store"});
    std::array<PyObject*, 1> a{};
    if (!params.match(args, kwargs, &a)) return nullptr;
    auto* store = unwrap<ShardStore>(a[0], kStoreCapsule, "store");
    if (store == nullptr) return nullptr;
    const ShardStoreStats s = (*store)->stats();
    // Format K takes unsigned long long, so each counter is cast to that type for the varargs
    // call; the result is a dict keyed by the stats' field names.
    return Py_BuildValue("{s:K,s:K,s:K,s:K,s:K}", "fetched", static_cast<unsigned long long>(s.fetched),
                         "fetched_bytes", static_cast<unsigned long long>(s.fetched_bytes), "reused",
                         static_cast<unsigned long long>(s.reused), "evicted", static_cast<unsigned long long>(s.evicted),
                         "resident_bytes", static_cast<unsigned long long>(s.resident_bytes));
  });
}

PyObject* close_shard_stores_entry(PyObject* /*module*/, PyObject* /*args*/) {
  return guard_entry([&]() -> PyObject* {
    // The GIL is released while every store closes, which ends running downloads and fails waiting
    // readers, so other Python threads keep running meanwhile.
    Py_BEGIN_ALLOW_THREADS
    close_shard_stores();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
  });
}

}  // namespace brivane
