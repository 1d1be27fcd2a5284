// slot_claim(memory, count) and slot_adjust(memory, index, delta): 32-bit
// counters at the start of a writable buffer, updated atomically. Processes
// that share a memory mapping hand its slots to each other with them: a slot
// is free at 0 and counts its holders otherwise, so it is reused only once the
// last holder, in whichever process, lets it go. Python has no atomic access
// to shared memory of its own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "module/internal_functions.h"

namespace brivane {
namespace {

// The writable buffer of `memory` holding `words` aligned 32-bit counters.
class CounterWords {
 public:
  CounterWords(PyObject* memory, Py_ssize_t words) {
    if (PyObject_GetBuffer(memory, &view_, PyBUF_WRITABLE) != 0) return;
    held_ = true;
    if (words < 0 || view_.len / 4 < words || reinterpret_cast<std::uintptr_t>(view_.buf) % 4 != 0) {
      PyErr_Format(PyExc_ValueError, "the buffer of %zd bytes holds no %zd aligned 32-bit counters", view_.len,
                   words);
      return;
    }
    ok_ = true;
  }
  ~CounterWords() {
    if (held_) PyBuffer_Release(&view_);
  }
  CounterWords(const CounterWords&) = delete;
  CounterWords& operator=(const CounterWords&) = delete;

  bool ok() const { return ok_; }
  std::atomic_ref<std::uint32_t> at(Py_ssize_t index) {
    return std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(view_.buf)[index]);
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  bool ok_ = false;
};

}  // namespace

PyObject* slot_claim_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"memory", "count", nullptr};
  PyObject* memory = nullptr;
  Py_ssize_t count = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "On:slot_claim", const_cast<char**>(keywords), &memory, &count)) {
    return nullptr;
  }
  CounterWords words(memory, count);
  if (!words.ok()) return nullptr;
  for (Py_ssize_t index = 0; index < count; ++index) {
    std::uint32_t free = 0;
    if (words.at(index).compare_exchange_strong(free, 1, std::memory_order_acq_rel)) return PyLong_FromSsize_t(index);
  }
  return PyLong_FromLong(-1);
}

PyObject* slot_adjust_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"memory", "index", "delta", nullptr};
  PyObject* memory = nullptr;
  Py_ssize_t index = 0;
  int delta = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oni:slot_adjust", const_cast<char**>(keywords), &memory, &index,
                                   &delta)) {
    return nullptr;
  }
  if (index < 0) {
    PyErr_Format(PyExc_ValueError, "slot index %zd is negative", index);
    return nullptr;
  }
  CounterWords words(memory, index + 1);
  if (!words.ok()) return nullptr;
  auto counter = words.at(index);
  std::uint32_t now = counter.load(std::memory_order_acquire);
  std::int64_t next = 0;
  do {
    next = static_cast<std::int64_t>(now) + delta;
    if (next < 0 || next > UINT32_MAX) {
      PyErr_Format(PyExc_ValueError, "slot %zd holds %u; adding %d leaves it out of range", index, now, delta);
      return nullptr;
    }
  } while (!counter.compare_exchange_weak(now, static_cast<std::uint32_t>(next), std::memory_order_acq_rel));
  return PyLong_FromLongLong(next);
}

}  // namespace brivane
