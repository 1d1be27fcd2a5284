// How far ahead the read-ahead hints the shards of a fetched cache: far
// enough that every download thread has work from the first call on, even
// when thousands of small samples share a shard, and never more than the
// supply says it can hold.
#include "dataset/shard_hints.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache_writer.h"
#include "cache/open_cache.h"
#include "cache/shard_supply.h"
#include "dataset_test_caches.h"

namespace brivane {
namespace {

// Records the hints; every shard is always at hand.
class RecordingSupply final : public ShardSupply {
 public:
  explicit RecordingSupply(std::uint64_t ahead) : ahead_(ahead) {}
  Status acquire(std::uint64_t) override { return ok_status(); }
  void release(std::uint64_t) override {}
  void hint(std::uint64_t shard_id) override { hinted.push_back(shard_id); }
  std::uint64_t ahead_bytes() const override { return ahead_; }
  void set_ahead(std::uint64_t bytes) { ahead_ = bytes; }

  std::vector<std::uint64_t> hinted;

 private:
  std::uint64_t ahead_;
};

class ShardHintsTest : public testing_caches::TempRoot {
 protected:
  // Small samples in small shards: well over a thousand samples per shard,
  // so that a few thousand positions cover only a few shards.
  static constexpr std::uint64_t kSamples = 24000;

  void SetUp() override {
    TempRoot::SetUp();
    dir_ = root_ / "c";
    auto writer = CacheWriter::create(dir_, "c", 16 << 10, ShardCompression{});
    ASSERT_TRUE(writer.ok()) << writer.error().text();
    for (std::uint64_t i = 0; i < kSamples; ++i) {
      const std::uint8_t byte = static_cast<std::uint8_t>(i);
      ASSERT_TRUE(writer->append(&byte, 1, SampleMetadata{}).ok());
    }
    ASSERT_TRUE(std::move(*writer).finish().ok());
  }

  // The cache opened over `supply`, and hints walking it in order.
  ShardHints sequential_hints(const std::shared_ptr<RecordingSupply>& supply) {
    register_shard_supply(dir_, supply);
    auto cache = open_cache(dir_, false);
    unregister_shard_supply(dir_, supply.get());
    EXPECT_TRUE(cache.ok()) << cache.error().text();
    cache_ = *cache;
    auto caches = std::make_shared<const std::vector<std::shared_ptr<const OpenedCache>>>(
        std::vector<std::shared_ptr<const OpenedCache>>{cache_});
    return ShardHints(caches, std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{0}));
  }

  std::uint64_t shard_count() const { return cache_->manifest.shards.size(); }
  std::uint64_t shard_bytes(std::uint64_t shard) const { return cache_->manifest.shards[shard].byte_len; }
  // The first position reading `shard` (samples are in shard order).
  std::uint64_t first_position(std::uint64_t shard) const {
    for (std::uint64_t i = 0; i < cache_->index.size(); ++i) {
      if (cache_->index[i].shard_id == shard) return i;
    }
    return cache_->index.size();
  }

  static auto in_order() {
    return [](std::uint64_t j) -> Result<std::uint64_t> { return j; };
  }

  std::filesystem::path dir_;
  std::shared_ptr<const OpenedCache> cache_;
};

std::vector<std::uint64_t> first_shards(std::uint64_t n) {
  std::vector<std::uint64_t> shards;
  for (std::uint64_t s = 0; s < n; ++s) shards.push_back(s);
  return shards;
}

TEST_F(ShardHintsTest, FirstCallHintsEnoughShardsForEveryDownloadThreadWithinWhatTheSupplyHolds) {
  struct Case {
    const char* name;
    std::uint64_t ahead_shards;  // 0: no limit
    std::uint64_t expected;
  };
  for (const Case& c : {Case{"no limit", 0, 8}, Case{"room for three shards", 3, 3}, Case{"room for one", 1, 1}}) {
    SCOPED_TRACE(c.name);
    auto supply = std::make_shared<RecordingSupply>(std::numeric_limits<std::uint64_t>::max());
    ShardHints hints = sequential_hints(supply);
    ASSERT_GE(shard_count(), 10u);
    ASSERT_GT(first_position(8), 4096u) << "samples too large: the first step alone reaches eight shards";
    if (c.ahead_shards != 0) {
      std::uint64_t bytes = 0;
      for (std::uint64_t s = 0; s < c.ahead_shards; ++s) bytes += shard_bytes(s);
      supply->set_ahead(bytes);
    }
    // One read submitted, nothing delivered yet: the state of an epoch's start.
    hints.advance(1, 0, kSamples, in_order());
    EXPECT_EQ(supply->hinted, first_shards(c.expected));
  }
}

TEST_F(ShardHintsTest, HintsMoveOnOnceDeliveryReachesAHintedShardAndStayWithinTheLimit) {
  auto supply = std::make_shared<RecordingSupply>(0);
  ShardHints hints = sequential_hints(supply);
  supply->set_ahead(shard_bytes(0) + shard_bytes(1));
  hints.advance(1, 0, kSamples, in_order());
  EXPECT_EQ(supply->hinted, first_shards(2));
  // Shard 0 was hinted from position 1 on: until that is delivered, nothing more fits.
  hints.advance(2, 1, kSamples, in_order());
  EXPECT_EQ(supply->hinted, first_shards(2));
  // Now shard 0 is being read, no longer ahead: room for shard 2.
  hints.advance(3, 2, kSamples, in_order());
  EXPECT_EQ(supply->hinted, first_shards(3));
}

}  // namespace
}  // namespace brivane
