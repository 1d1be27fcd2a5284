// Memory for the payload buffers of batches. Large buffers are kept and
// handed out again instead of going back to the kernel: fresh pages cost a
// page fault and zero-filling each, which for batches of large payloads took
// longer than reading the payloads themselves.
#pragma once

#include <cstdint>

#include <arrow/memory_pool.h>

namespace brivane {

// The pool batch payload buffers come from: Arrow's default pool for small
// buffers; buffers of at least kRecycledMin bytes are kept (up to
// kRecycledKeep bytes in all) when freed and reused by later allocations of
// the same rounded size. Lives for the whole process.
arrow::MemoryPool* batch_memory_pool();

inline constexpr std::int64_t kRecycledMin = std::int64_t{1} << 20;
inline constexpr std::int64_t kRecycledKeep = std::int64_t{256} << 20;

}  // namespace brivane
