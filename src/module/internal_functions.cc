/*
 * Registers the Python functions of _brivane_internal. A static method table pairs each Python
 * name with a native entry point, its calling convention and its documentation, and
 * add_internal_functions hands the whole table to a module in one call. To rename a function or
 * change its parameters, edit both its table entry and the entry point's argument parsing, because
 * the table does not check signatures.
 */
#include "module/internal_functions.h"

#include "module/text_signature.h"

namespace brivane {
namespace {

// With METH_VARARGS | METH_KEYWORDS, CPython calls each function as (module, args, kwargs), which
// matches the entries' three-argument signature. PyMethodDef stores a two-argument PyCFunction, so
// the pointer is cast, and casting through void (*)(void) first keeps GCC's cast-function-type
// warning quiet. close_shard_stores_entry already has the PyCFunction shape and takes no
// arguments, so it uses METH_NOARGS and needs no cast. The all-null entry marks the end of the
// table, and registration reads until it finds it.
PyMethodDef internal_functions[] = {
    {"verify_cache", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(verify_cache_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("verify_cache", "(runtime, path, quick)",
             "Check the cache at path against its manifest on the runtime's workers: sizes, digests, index and\n"
             "metadata table and, unless quick, every record decoded, with the layout, record counts and data\n"
             "sizes of each shard. Returns {'samples', 'shards', 'data_bytes', 'stored_bytes'}; raises\n"
             "ValueError naming the shard and sample at fault.")},
    {"read_manifest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(read_manifest_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("read_manifest", "(path)",
             "The manifest.json of the cache directory path, read and checked as opening the cache reads it, as\n"
             "a dict of its fields (metadata_schema as (name, kind) pairs; each shard's compression flattened\n"
             "into algo and ratio).")},
    {"parse_manifest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(parse_manifest_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("parse_manifest", "(data)",
             "The manifest whose manifest.json bytes are data (e.g. fetched from object storage), checked as\n"
             "read_manifest checks it, as the same dict.")},
    {"default_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(default_table_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("default_table", "(paths)",
             "The active table a dataset over the caches at paths starts from (cache_id, sample_id, the metadata\n"
             "columns, weight 1.0), read from their manifests and metadata.arrow files on the calling thread, as\n"
             "an Arrow C stream capsule (\"arrow_array_stream\").")},
    {"open_shard_store", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(open_shard_store_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("open_shard_store", "(cache_limit, fetchers)",
             "A local shard cache for caches on object storage, keeping at most cache_limit bytes of shards (0: no\n"
             "limit) and downloading with fetchers threads, as a capsule.")},
    {"attach_remote_cache",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(attach_remote_cache_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("attach_remote_cache", "(store, local_dir, uri, shown)",
             "Serve the shards of the cache at uri (an Arrow filesystem URI) through store into local_dir, which\n"
             "holds its verified manifest, index and metadata; a dataset opened on local_dir then fetches each\n"
             "shard on need. shown names the cache in errors. Returns a capsule for detach_remote_cache.")},
    {"detach_remote_cache",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(detach_remote_cache_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("detach_remote_cache", "(local_dir, supply)",
             "Datasets opened on local_dir from now on no longer use supply (those open keep it).")},
    {"shard_store_stats", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(shard_store_stats_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("shard_store_stats", "(store)",
             "{'fetched', 'fetched_bytes', 'reused', 'evicted', 'resident_bytes'} of a shard store.")},
    {"close_shard_stores", close_shard_stores_entry, METH_NOARGS,
     BRV_DOC("close_shard_stores", "()",
             "Stop every shard store's downloads (at exit, before the object store client shuts down).")},
    {"arrow_views", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(arrow_views_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("arrow_views", "(schema, array)",
             "The columns of the record batch (or the one array) in the Arrow C capsules schema and array, which\n"
             "it takes over: numeric columns as 1-D read-only buffers, binary ones as a 2-D uint8 buffer when all\n"
             "values have one length, else (values, offsets) buffers, utf8 as a list of str, booleans as a\n"
             "bytearray of 0/1, None for columns with nulls or of other types. The buffers keep the array alive.")},
    {"slot_claim", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(slot_claim_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("slot_claim", "(memory, count)",
             "Take the first free slot among the count 32-bit counters at the start of the writable buffer memory\n"
             "(shared between processes): the first counter at 0 is set to 1 atomically and its index returned;\n"
             "-1 when every slot is held.")},
    {"slot_adjust", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(slot_adjust_entry)),
     METH_VARARGS | METH_KEYWORDS,
     BRV_DOC("slot_adjust", "(memory, index, delta)",
             "Add delta to counter index of memory atomically (a slot's holders; 0 frees it) and return the new\n"
             "count; ValueError if it would leave 0..2**32-1.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// PyModule_AddFunctions walks the table up to its null sentinel and binds each entry with this
// module as its first argument. The table has to live in static storage, because the function
// objects it creates keep pointing at their entries for as long as they exist.
int add_internal_functions(PyObject* module) { return PyModule_AddFunctions(module, internal_functions); }

}  // namespace brivane
