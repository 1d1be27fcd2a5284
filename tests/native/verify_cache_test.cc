/*
 * Tests the cache verifier against a real cache and against forged ones. SetUp writes 12 samples
 * through CacheWriter into a fresh temp directory and starts a two-worker pool. Each test then
 * rewrites index.bin, a shard or manifest.json and runs verify_cache in both quick and deep modes.
 * patch stores the new SHA-256 of every file it touches in the manifest, so quick verification
 * still passes and only the deep pass, which decodes records, can report the fault; expect_failure
 * checks both outcomes. shard_records is also called directly on a hand-built OpenedCache.
 */
#include "cache/verify_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cache/cache_writer.h"
#include "cache/format.h"
#include "cache/manifest.h"
#include "cache/sha256.h"
#include "cache/verify_shard.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// Caches of 12 samples over several lz4 shards, and forgeries of them that
// keep every digest right (so only decoding can tell).
class VerifyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing X characters in place, so the buffer must be a writable array,
    // and afterwards it holds the created path.
    char pattern[] = "/tmp/brivane_verify_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "cache";
    auto writer = CacheWriter::create(dir_, "source", 1000, ShardCompression{CompressionAlgo::Lz4, 1.0});
    ASSERT_TRUE(writer.ok()) << writer.error().text();
    // A linear congruential step whose top byte fills each data byte.
    std::uint32_t noise = 12345;  // incompressible data, so records fill shards
    for (int i = 0; i < 12; ++i) {
      // Sample i holds 100 * i bytes, so sample 0 is empty and sample 11 holds 1100, for 6600
      // bytes in all.
      std::string data(static_cast<std::size_t>(100 * i), '\0');
      for (char& c : data) c = static_cast<char>((noise = noise * 1664525u + 1013904223u) >> 24);
      data_bytes_ += data.size();
      auto appended = writer->append(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                     {{"i", MetadataValue{std::int64_t{i}}}});
      ASSERT_TRUE(appended.ok()) << appended.error().text();
    }
    // finish consumes the writer and must succeed before any test reads the manifest or index.
    ASSERT_TRUE(std::move(*writer).finish().ok());
    auto pool = WorkerPool::start(2);
    ASSERT_TRUE(pool.ok());
    pool_ = *pool;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The callback always returns ok_status, so it never stops a verification.
  Result<CacheReport> verify(bool quick) { return verify_cache(*pool_, dir_, quick, [] { return ok_status(); }); }

  // ASSERT inside a void helper only returns from the helper, so the calling test keeps running
  // after a failed read or write.
  void edit_manifest(const std::function<void(Manifest&)>& edit) {
    auto manifest = read_manifest_file(dir_);
    ASSERT_TRUE(manifest.ok()) << manifest.error().text();
    edit(*manifest);
    ASSERT_TRUE(write_manifest_file(dir_ / "manifest.json", *manifest).ok());
  }

  // Overwrites bytes of a file and records its new digest in the manifest.
  void patch(const std::string& file, std::uint64_t at, const std::string& bytes) {
    // Only index.bin lives at the cache root; any other name is looked up under shards/.
    const fs::path path = file == "index.bin" ? dir_ / file : dir_ / "shards" / file;
    {
      // Opening with in|out does not truncate, so bytes outside the patched range keep their
      // values. The inner scope closes the stream, flushing the write before sha256_file reads the
      // file.
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(at));
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    auto digest = sha256_file(path);
    ASSERT_TRUE(digest.ok());
    // Recording the new digest is what keeps the quick pass succeeding after the edit.
    edit_manifest([&](Manifest& m) {
      if (file == "index.bin") {
        m.index_sha256 = *digest;
        return;
      }
      for (ShardManifest& shard : m.shards) {
        if (shard.name == file) shard.sha256 = *digest;
      }
    });
  }

  // 8 little-endian bytes, used to overwrite one field of an index row.
  static std::string u64(std::uint64_t value) {
    std::string out(8, '\0');
    store_u64_le(reinterpret_cast<std::uint8_t*>(out.data()), value);
    return out;
  }

  std::string shard_name(std::uint64_t shard) {
    auto manifest = read_manifest_file(dir_);
    // Falls back to "?" when the manifest cannot be read or the shard is out of range, so an
    // expected message simply fails to match.
    return manifest.ok() && shard < manifest->shards.size() ? manifest->shards[shard].name : "?";
  }

  IndexRow row(std::uint64_t i) {
    std::ifstream in(dir_ / "index.bin", std::ios::binary);
    std::uint8_t bytes[kIndexRowSize];
    // Rows are fixed-size, so row i starts at i * kIndexRowSize.
    in.seekg(static_cast<std::streamoff>(i * kIndexRowSize));
    in.read(reinterpret_cast<char*>(bytes), kIndexRowSize);
    return decode_index_row(bytes);
  }

  void expect_failure(const std::string& message) {
    auto quick = verify(true);
    EXPECT_TRUE(quick.ok()) << "digests and sizes still hold: " << quick.error().text();
    auto deep = verify(false);
    ASSERT_FALSE(deep.ok()) << "expected: " << message;
    EXPECT_EQ(deep.error().kind(), ErrorKind::InvalidCache);
    EXPECT_EQ(deep.error().text(), message);
  }

  fs::path root_;
  fs::path dir_;
  // Sum of the raw sample sizes, 6600 after SetUp.
  std::uint64_t data_bytes_ = 0;
  std::shared_ptr<WorkerPool> pool_;
};

TEST_F(VerifyCacheTest, AnIntactCacheReportsWhatItHolds) {
  auto manifest = read_manifest_file(dir_);
  ASSERT_TRUE(manifest.ok());
  // Later tests edit shards[2], so at least three shards are required.
  ASSERT_GT(manifest->shards.size(), 2u);
  std::uint64_t stored = 0;
  for (const ShardManifest& shard : manifest->shards) stored += shard.byte_len;
  // Both modes must report the same totals.
  for (bool quick : {false, true}) {
    auto report = verify(quick);
    ASSERT_TRUE(report.ok()) << report.error().text();
    EXPECT_EQ(report->samples, 12u);
    EXPECT_EQ(report->shards, manifest->shards.size());
    EXPECT_EQ(report->data_bytes, data_bytes_);
    // stored_bytes is the sum of the on-disk shard sizes, while data_bytes counts the samples' raw
    // bytes.
    EXPECT_EQ(report->stored_bytes, stored);
  }
}

TEST_F(VerifyCacheTest, ShardDataSizesMustMatchTheManifest) {
  // Declaring the lz4 shard uncompressed makes the deep pass disagree about its data size; only
  // the message prefix is checked.
  edit_manifest([](Manifest& m) { m.shards[1].compression.algo = CompressionAlgo::None; });
  auto manifest = read_manifest_file(dir_);
  ASSERT_TRUE(manifest.ok());
  auto deep = verify(false);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text().rfind("shard 000001.bin: its samples hold ", 0), 0u) << deep.error().text();

  // Restores shard 1 so that only shard 2 is wrong, then declares 2^62 = 4611686018427387904 bytes
  // for it. expect_failure shows that the quick pass does not catch this.
  edit_manifest([](Manifest& m) {
    m.shards[1].compression.algo = CompressionAlgo::Lz4;
    m.shards[2].uncompressed_byte_len = std::uint64_t{1} << 62;
  });
  // manifest was read before the edits, so it still holds the true size.
  const std::uint64_t real = manifest->shards[2].uncompressed_byte_len;
  expect_failure("shard 000002.bin: its samples hold " + std::to_string(real) +
                 " bytes of data, the manifest declares 4611686018427387904");
}

TEST_F(VerifyCacheTest, ABadRecordIsNamedBySampleAndShard) {
  const IndexRow fifth = row(5);
  // Writes "[" at byte 8 of sample 5's record; decoding then finds a sequence where a map is
  // expected.
  patch(shard_name(fifth.shard_id), fifth.offset + 8, "[");
  expect_failure("sample 5 (shard " + shard_name(fifth.shard_id) +
                 "): JSON error: invalid type: sequence, expected a map at line 1 column 1");
}

TEST_F(VerifyCacheTest, RecordsMustTileTheirShardInShardOrder) {
  const IndexRow first = row(0);
  const IndexRow second = row(1);
  ASSERT_EQ(second.shard_id, 0u);
  // Sample 1 read from the start of its shard again.
  patch("index.bin", kIndexRowSize + 8, u64(0));
  expect_failure("sample 1 (shard 000000.bin): record starts at byte 0, expected " + std::to_string(first.length));
  // Restores row 1 so that the next forgery is the only fault.
  patch("index.bin", kIndexRowSize + 8, u64(second.offset));

  // Sample 5 said to be the start of shard 0, after samples of a later shard.
  ASSERT_GT(row(4).shard_id, 0u);
  // Sample 5 fits inside shard 0's used bytes, so the ordering error is the one reported.
  ASSERT_LE(row(5).length, row(3).offset + row(3).length);  // it fits in shard 0
  // Sixteen zero bytes set row 5's shard id and offset to 0.
  patch("index.bin", 5 * kIndexRowSize, u64(0) + u64(0));
  expect_failure("sample 5 (shard 000000.bin) comes after samples of shard " + shard_name(row(4).shard_id) +
                 ": samples must follow shard order");
}

TEST_F(VerifyCacheTest, ShardLayoutChecksNameTheShard) {
  auto manifest = read_manifest_file(dir_);
  ASSERT_TRUE(manifest.ok());
  OpenedCache cache;
  cache.manifest = *manifest;
  // Rows are {shard, offset, length}; no row names shard 1, so it is reported as empty.
  cache.index = {{0, 0, 10}, {0, 10, 5}, {2, 0, 7}};
  cache.manifest.shards.resize(3);
  cache.manifest.shards[0].byte_len = 15;
  cache.manifest.shards[2].byte_len = 7;
  auto records = shard_records(cache);
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().text(), "shard " + cache.manifest.shards[1].name + " holds no records");

  // Shard 0's records cover bytes 0 to 14 while its manifest entry declares 15.
  cache.index = {{0, 0, 10}, {0, 10, 4}, {1, 0, 3}, {2, 0, 7}};
  cache.manifest.shards[1].byte_len = 3;
  records = shard_records(cache);
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().text(),
            "shard " + cache.manifest.shards[0].name + ": its records end at byte 14, the manifest declares 15 bytes");

  // With records tiling every shard, one entry per shard results: shard 0 has 2 samples and shard
  // 2 starts at sample 3.
  cache.index = {{0, 0, 10}, {0, 10, 5}, {1, 0, 3}, {2, 0, 7}};
  records = shard_records(cache);
  ASSERT_TRUE(records.ok()) << records.error().text();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].count, 2u);
  EXPECT_EQ((*records)[2].first_sample, 3u);
}

}  // namespace
}  // namespace brivane
