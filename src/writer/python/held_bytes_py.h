// Large `bytes` payloads handed to the writer without a copy: the sample's
// bytes point into the Python object, which stays referenced until the
// writer is done with them. Workers finish with them without the GIL, so a
// reference they drop is queued, and let go of by the next thread that
// holds the GIL and asks (the calling thread, between samples and at the
// end of every write_cache call).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "cache/sample_bytes.h"
#include "cache/shard_writer.h"

namespace brivane {

// Payloads at least this large are held instead of copied: the shard writer
// hands them on as they are (smaller ones are copied into its blocks
// anyway), and below it the copy costs less than keeping track of the object.
inline constexpr Py_ssize_t kHeldBytesSize = static_cast<Py_ssize_t>(kDirectPayloadSize);

// `bytes` (an exact bytes object, whose contents never change) as sample
// bytes holding a new reference to it. GIL held.
SampleBytes hold_bytes(PyObject* bytes);

// Lets go of the objects the workers are done with. GIL held.
void let_go_of_dropped_bytes();

// At the end of a write_cache call: lets go of everything dropped, waiting
// (for at most about a second) for the jobs still out after an early end.
// What is dropped later still waits for the next call. GIL held.
void settle_held_bytes();

}  // namespace brivane
