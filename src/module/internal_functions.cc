#include "module/internal_functions.h"

#include "module/text_signature.h"

namespace brivane {
namespace {

PyMethodDef internal_functions[] = {
    {"verify_cache", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(verify_cache_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("verify_cache", "(runtime, path, quick)",
             "Check the cache at path against its manifest on the runtime's workers: sizes, digests, index and\n"
             "metadata table and, unless quick, every record decoded, with the layout, record counts and data\n"
             "sizes of each shard. Returns {'samples', 'shards', 'data_bytes', 'stored_bytes'}; raises\n"
             "ValueError naming the shard and sample at fault.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_internal_functions(PyObject* module) { return PyModule_AddFunctions(module, internal_functions); }

}  // namespace brivane
