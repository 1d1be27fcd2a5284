#include "writer/python/held_bytes_py.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace brivane {

namespace {

// The references dropped by threads without the GIL. Never destroyed: a
// worker may still drop one while the process exits.
struct DroppedBytes {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> held{0};  // references taken and not yet queued
};

DroppedBytes& dropped() {
  static DroppedBytes* instance = new DroppedBytes();
  return *instance;
}

void queue_release(void* owner) noexcept {
  DroppedBytes& queue = dropped();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    try {
      queue.objects.push_back(static_cast<PyObject*>(owner));
      queue.queued.fetch_add(1, std::memory_order_release);
    } catch (const std::bad_alloc&) {
      // No room to queue it: the reference is kept (a leak, never a crash).
    }
  }
  queue.held.fetch_sub(1, std::memory_order_release);
}

}  // namespace

SampleBytes hold_bytes(PyObject* bytes) {
  Py_INCREF(bytes);
  dropped().held.fetch_add(1, std::memory_order_relaxed);
  return SampleBytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)), BytesHold{&queue_release, bytes});
}

void let_go_of_dropped_bytes() {
  DroppedBytes& queue = dropped();
  if (queue.queued.load(std::memory_order_acquire) == 0) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    objects.swap(queue.objects);
    queue.queued.store(0, std::memory_order_relaxed);
  }
  // Exact bytes objects: letting go runs no Python code.
  for (PyObject* object : objects) Py_DECREF(object);
}

void settle_held_bytes() {
  let_go_of_dropped_bytes();
  DroppedBytes& queue = dropped();
  if (queue.held.load(std::memory_order_acquire) == 0) return;
  // Only after an early end: a relay job still queued, or a piece being
  // written or hashed. They finish within moments, and need no GIL (which
  // the call keeps throughout, as while it waits for anything else).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (queue.held.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  let_go_of_dropped_bytes();
}

}  // namespace brivane
