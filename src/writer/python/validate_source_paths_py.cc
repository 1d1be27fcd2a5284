// validate_source_paths(sources, base_cache_dir): the writer's duplicate
// destination check, offered to Python code that spreads sources over
// several processes.
#include <array>
#include <string_view>

#include "module/args.h"
#include "module/errors.h"
#include "module/registry.h"
#include "module/text_signature.h"
#include "writer/destination/destination_check.h"
#include "writer/python/python_inputs_py.h"

namespace brivane {

// Stops at whichever is smaller, the size at entry or the current size. Entries appended while
// names are read are never visited, and a list that shrinks ends the loop before PyList_GET_ITEM
// could read past its end.
Status check_destinations(PyObject* list, const std::string& base_cache_dir) {
  DestinationSet seen;
  const Py_ssize_t initial = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(list); ++i) {
    // Reading the name may run Python code that shrinks the list.
    PyRef entry = PyRef::borrow(PyList_GET_ITEM(list, i));
    Result<std::string> name = read_source_name(entry.get());
    if (!name.ok()) continue;  // reported per source by the writer's walk
    // DestinationSet::add fails when this destination under base_cache_dir repeats one already
    // added. BRV_TRY returns that failure at once, so only the first repeat is reported.
    BRV_TRY(seen.add(base_cache_dir, name.value()));
  }
  return ok_status();
}

// Only the verdict of check_base_cache_dir is used here. On failure its error becomes the raised
// exception, and the argument note is attached after that.
bool arg_base_cache_dir(std::string_view base_cache_dir) {
  Status usable = check_base_cache_dir(base_cache_dir);
  if (usable.ok()) return true;
  raise_module_error(usable.error());
  note_argument("base_cache_dir");
  return false;
}

namespace {

// Arguments are matched into two slots, positional or by keyword. sources must be a list, and
// base_cache_dir must be a str that passes the NUL check, before any destination is compared. The
// result is None, or the first duplicate raised as a module error.
PyObject* validate_source_paths(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    static const Parameters<2> params("validate_source_paths", {"sources", "base_cache_dir"});
    std::array<PyObject*, 2> a{};
    if (!params.match(args, kwargs, &a)) return nullptr;
    PyObject* sources = nullptr;
    std::string base_cache_dir;
    if (!arg_list(a[0], "sources", &sources)) return nullptr;
    if (!arg_str(a[1], "base_cache_dir", &base_cache_dir)) return nullptr;
    if (!arg_base_cache_dir(base_cache_dir)) return nullptr;
    Status checked = check_destinations(sources, base_cache_dir);
    if (!checked.ok()) return raise_module_error(checked.error());
    Py_RETURN_NONE;
  });
}

// The three-argument function is cast through void(*)(void) to the two-argument PyCFunction type,
// which METH_KEYWORDS requires. The all-null entry ends the table.
PyMethodDef functions[] = {
    {"validate_source_paths", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(validate_source_paths)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("validate_source_paths", "(sources, base_cache_dir)",
             "Share native destination validation with Python source-level process orchestration.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns PyModule_AddFunctions' result: 0 on success, or -1 with an exception set.
int add_validate_source_paths(PyObject* module) {
  return PyModule_AddFunctions(module, functions);
}

}  // namespace brivane
