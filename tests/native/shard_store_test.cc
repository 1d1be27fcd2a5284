// The local shard cache of remote caches, against a "remote" cache reached
// through Arrow's local filesystem (file:// URIs).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cache/cache_writer.h"
#include "cache/open_cache.h"
#include "cache/read_sample.h"
#include "cache/shard_supply.h"
#include "dataset_test_caches.h"
#include "remote/shard_store.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing_caches::sample_text;

// Builds a "remote" cache of 400 samples in 2048-byte shards, then copies only its manifest, index
// and metadata into `local_`, so every shard file found under `local_` afterwards must have come
// through the store.
class ShardStoreTest : public testing_caches::TempRoot {
 protected:
  static constexpr std::uint64_t kSamples = 400;

  void SetUp() override {
    TempRoot::SetUp();
    remote_ = root_ / "remote";
    auto writer = CacheWriter::create(remote_, "c", 2048, ShardCompression{});
    ASSERT_TRUE(writer.ok()) << writer.error().text();
    for (std::uint64_t i = 0; i < kSamples; ++i) {
      // The 40 bytes of padding make the samples large enough to spread over several shards; the
      // assertion below needs at least four, since the eviction test uses shards 0 to 3.
      const std::string data = sample_text("c", i) + std::string(40, 'x');
      SampleMetadata metadata{{"i", MetadataValue{static_cast<std::int64_t>(i)}}};
      ASSERT_TRUE(writer->append(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), metadata).ok());
    }
    ASSERT_TRUE(std::move(*writer).finish().ok());
    auto manifest = read_manifest_file(remote_);
    ASSERT_TRUE(manifest.ok());
    manifest_ = *manifest;
    ASSERT_GE(manifest_.shards.size(), 4u);
    local_ = root_ / "local";
    fs::create_directories(local_);
    // The three listed files are the only ones copied, so `local_` starts with no shard files at
    // all.
    for (const char* name : {"manifest.json", "index.bin", "metadata.arrow"}) fs::copy_file(remote_ / name, local_ / name);
  }

  std::shared_ptr<ShardSupply> attach(const std::shared_ptr<ShardStore>& store) {
    auto remote = remote_dir("file://" + remote_.string(), "file://" + remote_.string());
    EXPECT_TRUE(remote.ok()) << remote.error().text();
    auto supply = store->attach(local_, *remote);
    EXPECT_TRUE(supply.ok()) << supply.error().text();
    return *supply;
  }

  std::shared_ptr<OpenedCache> open_with(const std::shared_ptr<ShardSupply>& supply) {
    // The supply is registered only around `open_cache`, which attaches it to the opened cache
    // (checked by `cache->supply` below); unregistering afterwards keeps it from reaching later
    // opens of the same directory.
    register_shard_supply(local_, supply);
    auto cache = open_cache(local_, false);
    unregister_shard_supply(local_, supply.get());
    EXPECT_TRUE(cache.ok()) << cache.error().text();
    return *cache;
  }

  // Sums the byte lengths of the first `n` shards, e.g. `shard_bytes(2)` is exactly the room for
  // shards 0 and 1, which the eviction test uses as its limit.
  std::uint64_t shard_bytes(std::size_t n) const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += manifest_.shards[i].byte_len;
    return total;
  }

  fs::path remote_, local_;
  Manifest manifest_;
};

TEST_F(ShardStoreTest, FetchesEachShardOnFirstReadAndEverySampleReadsBack) {
  auto store = ShardStore::create(ShardStoreSettings{});
  auto cache = open_with(attach(store));
  ASSERT_NE(cache->supply, nullptr);
  // Opening fetches nothing; shard 0 appears only once a read needs it.
  EXPECT_FALSE(fs::exists(local_ / "shards" / manifest_.shards[0].name));  // nothing before it is needed
  ShardReaderCache readers;
  for (std::uint64_t i = 0; i < kSamples; ++i) {
    auto sample = read_sample(*cache, i, readers);
    ASSERT_TRUE(sample.ok()) << sample.error().text();
    const std::string expected = sample_text("c", i) + std::string(40, 'x');
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(sample->data().data()), sample->data().size()), expected);
  }
  const ShardStoreStats stats = store->stats();
  EXPECT_EQ(stats.fetched, manifest_.shards.size());
  EXPECT_EQ(stats.resident_bytes, shard_bytes(manifest_.shards.size()));
  // Downloads pass through `partial`, and none is left there once every shard has arrived.
  EXPECT_TRUE(fs::is_empty(local_ / "partial"));
}

TEST_F(ShardStoreTest, ShardThatDoesNotMatchItsDigestIsRefusedByName) {
  const std::string name = manifest_.shards[1].name;
  {
    std::fstream f(remote_ / "shards" / name, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites one byte at offset 10 of the remote shard 1, so its bytes no longer match the
    // digest in the manifest.
    f.seekp(10);
    f.put('!');
  }
  auto store = ShardStore::create(ShardStoreSettings{});
  auto supply = attach(store);
  // Shard 0 still arrives, so the failure is confined to the damaged shard.
  ASSERT_TRUE(supply->acquire(0).ok());
  supply->release(0);
  auto failed = supply->acquire(1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidCache);
  EXPECT_EQ(failed.error().payload(), "checksum mismatch for file://" + (remote_ / "shards" / name).string());
  // The refused shard is neither kept among the shards nor left half-written in `partial`.
  EXPECT_FALSE(fs::exists(local_ / "shards" / name));
  EXPECT_TRUE(fs::is_empty(local_ / "partial"));
}

TEST_F(ShardStoreTest, MissingObjectFailsAtOnceNamingItsUri) {
  const std::string name = manifest_.shards[2].name;
  fs::remove(remote_ / "shards" / name);
  auto store = ShardStore::create(ShardStoreSettings{});
  auto failed = attach(store)->acquire(2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_NE(failed.error().payload().find("file://" + (remote_ / "shards" / name).string()), std::string::npos)
      << failed.error().payload();
}

TEST_F(ShardStoreTest, LimitEvictsTheLeastRecentlyUsedShardNotInUse) {
  ShardStoreSettings settings;
  // With room for just shards 0 and 1, each further acquire must evict a released shard; shard 0
  // stays held, so it can never be chosen.
  settings.cache_limit = shard_bytes(2);
  auto store = ShardStore::create(settings);
  auto supply = attach(store);
  ASSERT_TRUE(supply->acquire(0).ok());  // held throughout
  ASSERT_TRUE(supply->acquire(1).ok());
  supply->release(1);
  ASSERT_TRUE(supply->acquire(2).ok());  // room is made by evicting 1, never 0
  supply->release(2);
  EXPECT_TRUE(fs::exists(local_ / "shards" / manifest_.shards[0].name));
  EXPECT_FALSE(fs::exists(local_ / "shards" / manifest_.shards[1].name));
  EXPECT_TRUE(fs::exists(local_ / "shards" / manifest_.shards[2].name));
  ASSERT_TRUE(supply->acquire(3).ok());  // 0 still in use: 2 goes, the limit holds
  EXPECT_FALSE(fs::exists(local_ / "shards" / manifest_.shards[2].name));
  // The two evictions are shard 1 (to make room for 2) and shard 2 (to make room for 3).
  EXPECT_EQ(store->stats().evicted, 2u);
  supply->release(3);
  supply->release(0);
}

// A first store fetches shards 0 and 1; a second store over the same directory counts both as
// reused when attaching and clears the leftover partial file, so acquiring shard 2 is its only
// fetch.
TEST_F(ShardStoreTest, LaterStoreReusesVerifiedShardsAndDropsAbandonedDownloads) {
  {
    auto store = ShardStore::create(ShardStoreSettings{});
    auto supply = attach(store);
    for (std::uint64_t s = 0; s < 2; ++s) {
      ASSERT_TRUE(supply->acquire(s).ok());
      supply->release(s);
    }
  }
  // What a download killed half-way leaves behind.
  const fs::path partial = local_ / "partial" / manifest_.shards[2].name;
  // Writes a few bytes under shard 2's name in `partial`, standing for a download that never
  // finished.
  std::ofstream(partial) << "half";
  auto store = ShardStore::create(ShardStoreSettings{});
  auto supply = attach(store);
  EXPECT_EQ(store->stats().reused, 2u);
  EXPECT_FALSE(fs::exists(partial));
  ASSERT_TRUE(supply->acquire(2).ok());
  supply->release(2);
  EXPECT_EQ(store->stats().fetched, 1u);
}

TEST_F(ShardStoreTest, HintedShardsArriveWithoutAnyRead) {
  auto store = ShardStore::create(ShardStoreSettings{});
  auto supply = attach(store);
  // Every shard is hinted before any is acquired; `fetched` equal to the shard count shows each
  // shard was fetched once, with the later acquires not fetching it again.
  for (std::uint64_t s = 0; s < manifest_.shards.size(); ++s) supply->hint(s);
  for (std::uint64_t s = 0; s < manifest_.shards.size(); ++s) {
    ASSERT_TRUE(supply->acquire(s).ok());
    supply->release(s);
  }
  EXPECT_EQ(store->stats().fetched, manifest_.shards.size());
}

}  // namespace
}  // namespace brivane
