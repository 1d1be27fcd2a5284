#include "dataset/batch_memory.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brivane {
namespace {

// Large sizes are rounded up to whole MiB, so batches of nearly the same size
// share blocks; a block's size follows from the size it is freed with.
std::int64_t rounded(std::int64_t size) { return (size + kRecycledMin - 1) / kRecycledMin * kRecycledMin; }

class RecyclingPool final : public arrow::MemoryPool {
 public:
  explicit RecyclingPool(arrow::MemoryPool* base) : base_(base) {}

  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override {
    if (!recycled(size, alignment)) return base_->Allocate(size, alignment, out);
    const std::int64_t block = rounded(size);
    // Never waits: a lock held elsewhere (or left held in a forked child)
    // only means this allocation is a fresh one.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      auto it = std::find_if(kept_.begin(), kept_.end(), [&](const auto& k) { return k.first == block; });
      if (it != kept_.end()) {
        *out = it->second;
        kept_bytes_ -= block;
        kept_.erase(it);
        return arrow::Status::OK();
      }
    }
    return base_->Allocate(block, alignment, out);
  }

  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override {
    if (!recycled(old_size, alignment) && !recycled(new_size, alignment)) {
      return base_->Reallocate(old_size, new_size, alignment, ptr);
    }
    if (recycled(old_size, alignment) && recycled(new_size, alignment) && rounded(old_size) == rounded(new_size)) {
      return arrow::Status::OK();  // the block already holds the new size
    }
    std::uint8_t* moved = nullptr;
    ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &moved));
    if (*ptr != nullptr) std::memcpy(moved, *ptr, static_cast<std::size_t>(std::min(old_size, new_size)));
    Free(*ptr, old_size, alignment);
    *ptr = moved;
    return arrow::Status::OK();
  }

  void Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) override {
    if (!recycled(size, alignment)) return base_->Free(buffer, size, alignment);
    const std::int64_t block = rounded(size);
    {
      std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
      if (lock.owns_lock() && kept_bytes_ + block <= kRecycledKeep) {
        try {
          kept_.emplace_back(block, buffer);
          kept_bytes_ += block;
          return;
        } catch (...) {
          // No room to remember it: it goes back below.
        }
      }
    }
    base_->Free(buffer, block, alignment);
  }

  void ReleaseUnused() override {
    std::vector<std::pair<std::int64_t, std::uint8_t*>> released;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released.swap(kept_);
      kept_bytes_ = 0;
    }
    for (const auto& [block, buffer] : released) base_->Free(buffer, block, arrow::kDefaultBufferAlignment);
    base_->ReleaseUnused();
  }

  std::int64_t bytes_allocated() const override { return base_->bytes_allocated(); }
  std::int64_t max_memory() const override { return base_->max_memory(); }
  std::int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated(); }
  std::int64_t num_allocations() const override { return base_->num_allocations(); }
  std::string backend_name() const override { return base_->backend_name(); }

 private:
  static bool recycled(std::int64_t size, std::int64_t alignment) {
    return size >= kRecycledMin && alignment == arrow::kDefaultBufferAlignment;
  }

  arrow::MemoryPool* base_;
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, std::uint8_t*>> kept_;
  std::int64_t kept_bytes_ = 0;
};

}  // namespace

arrow::MemoryPool* batch_memory_pool() {
  // Never destroyed: buffers freed while the process exits still find it.
  static RecyclingPool* pool = new RecyclingPool(arrow::default_memory_pool());
  return pool;
}

}  // namespace brivane
