#include "runtime/reorder_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace brivane {
namespace {

// Hands out every number in order, whatever order they arrive in, growing
// past its first capacity when items arrive far ahead.
TEST(ReorderBuffer, HandsOutInOrderWhateverTheArrivalOrder) {
  for (std::uint64_t window : {1u, 3u, 40u}) {
    SCOPED_TRACE(window);
    ReorderBuffer<std::unique_ptr<std::uint64_t>> buffer(2);
    std::vector<std::uint64_t> order(200);
    for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    // Shuffle within windows, so items arrive at most `window` ahead.
    std::mt19937_64 rng(window);
    for (std::size_t at = 0; at < order.size(); at += window) {
      std::shuffle(order.begin() + at, order.begin() + std::min(order.size(), at + window), rng);
    }
    std::vector<std::uint64_t> out;
    for (std::uint64_t seq : order) {
      ASSERT_TRUE(buffer.put(seq, std::make_unique<std::uint64_t>(seq)));
      while (auto item = buffer.take_next()) {
        out.push_back(**item);
        ASSERT_TRUE(buffer.advance());
      }
    }
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(out.size(), order.size());
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  }
}

TEST(ReorderBuffer, ReleasesInOrderAndRefusesRepeats) {
  ReorderBuffer<int> buffer(2);
  // Far ahead of the capacity: the ring grows instead of overwriting.
  for (std::uint64_t seq : {5, 3, 9, 1, 4}) ASSERT_TRUE(buffer.put(seq, static_cast<int>(seq) * 10));
  EXPECT_FALSE(buffer.put(3, 0));
  EXPECT_FALSE(buffer.take_next().has_value());  // 0 is still out
  ASSERT_TRUE(buffer.put(0, 0));
  std::vector<int> out;
  while (auto item = buffer.take_next()) {
    out.push_back(*item);
    ASSERT_TRUE(buffer.advance());
  }
  EXPECT_EQ(out, (std::vector<int>{0, 10}));
  EXPECT_FALSE(buffer.put(1, 0));  // already taken out
  ASSERT_TRUE(buffer.put(2, 20));
  while (auto item = buffer.take_next()) {
    out.push_back(*item);
    ASSERT_TRUE(buffer.advance());
  }
  EXPECT_EQ(out, (std::vector<int>{0, 10, 20, 30, 40, 50}));
  EXPECT_FALSE(buffer.empty());  // 9 waits for 6, 7 and 8
}

}  // namespace
}  // namespace brivane
