// Items that arrive out of order, handed out in order: a ring indexed by
// sequence number over the numbers from the next one to hand out, grown on
// demand, so a steady stream allocates nothing. Used by the writer's relay
// (samples back from the workers) and the reader's prefetch (batches of
// samples read ahead). Not thread-safe: one owner.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace brivane {

template <class Item>
class ReorderBuffer {
 public:
  explicit ReorderBuffer(std::uint64_t min_capacity) : slots_(std::bit_ceil(std::max<std::uint64_t>(min_capacity, 2))) {}

  // The number handed out next.
  std::uint64_t next() const { return next_; }
  bool empty() const { return held_ == 0; }
  std::uint64_t held() const { return held_; }

  // False when `seq` is already held or was already taken out.
  bool put(std::uint64_t seq, Item&& item) {
    if (seq < next_) return false;
    while (seq - next_ >= slots_.size()) grow();
    auto& slot = slots_[seq & (slots_.size() - 1)];
    if (slot.has_value()) return false;
    slot.emplace(std::move(item));
    ++held_;
    return true;
  }

  // The item numbered next(), if it has arrived; the caller then advances.
  std::optional<Item> take_next() {
    auto& slot = slots_[next_ & (slots_.size() - 1)];
    if (!slot.has_value()) return std::nullopt;
    std::optional<Item> out(std::move(slot));
    slot.reset();
    --held_;
    return out;
  }

  // False when next() is already the largest number.
  bool advance() {
    if (next_ == UINT64_MAX) return false;
    ++next_;
    return true;
  }

 private:
  void grow() {
    std::vector<std::optional<Item>> bigger(slots_.size() * 2);
    for (std::uint64_t i = 0; i < slots_.size(); ++i) {
      std::uint64_t seq = next_ + i;
      auto& old = slots_[seq & (slots_.size() - 1)];
      if (old.has_value()) bigger[seq & (bigger.size() - 1)].emplace(std::move(*old));
    }
    slots_ = std::move(bigger);
  }

  std::vector<std::optional<Item>> slots_;
  std::uint64_t next_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace brivane
