/*
 * Tests that CacheWriter turns appended samples into a cache directory whose files all agree:
 * shard files of back-to-back records, a fixed-width index.bin, a metadata.arrow table, and a
 * manifest.json that carries their digests. Each fixture test gets a fresh temporary tree,
 * finishes a writer, and reads the files back with the library's own decoders. check_cache is the
 * shared oracle: it walks every index row, decodes that row's record, and compares it with the
 * sample that was appended. Other tests cover shard rollover, shard naming, empty inputs, refused
 * paths and samples, and byte-identical output when work runs on pool threads or payloads are
 * encoded ahead.
 */
#include "cache/cache_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cache/embedded_metadata.h"
#include "cache/file_io.h"
#include "cache/lz4_payload.h"
#include "cache/metadata_table.h"
#include "cache/payload_encoding.h"
#include "cache/sha256.h"
#include "runtime/worker_pool.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// Reads a file the test expects to exist. A failed read is recorded as a test failure and yields
// an empty vector, so later comparisons fail instead of crashing.
std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  auto bytes = read_whole_file(path);
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  return bytes.ok() ? std::move(bytes).value() : std::vector<std::uint8_t>{};
}

// Compression settings shared by the tests; check_cache chooses the payload decoder from the
// algorithm each shard's manifest entry records.
constexpr ShardCompression kNone{CompressionAlgo::None, 1.0};
constexpr ShardCompression kLz4{CompressionAlgo::Lz4, 0.5};

class CacheWriterTest : public ::testing::Test {
 protected:
  // The tree is keyed by process id and test name, so separate processes and tests never share
  // files. It is wiped first in case a crashed run left it behind.
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("brivane_cache_writer_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_);
    // dir_ and its parent "staging" are left uncreated, because CacheWriter::create refuses an
    // existing path and makes the missing parents itself.
    dir_ = base_ / "staging" / "cache";
  }
  void TearDown() override { fs::remove_all(base_); }

  // Every cache made here has the same quoted source name; OneSampleCacheLayout checks that it
  // reaches the manifest unchanged.
  CacheWriter create(std::uint64_t max_shard_bytes, ShardCompression compression = kNone) {
    auto writer = CacheWriter::create(dir_, "source \"one\"", max_shard_bytes, compression);
    EXPECT_TRUE(writer.ok()) << writer.error().text();
    return std::move(writer).value();
  }

  // index.bin is a headerless array of fixed-size rows, 24 bytes each as OneSampleCacheLayout
  // shows. A size that is not a whole number of rows fails the test, and the loop bound drops any
  // partial tail instead of reading past it.
  std::vector<IndexRow> index_rows() const {
    const auto bytes = bytes_of(dir_ / "index.bin");
    EXPECT_EQ(bytes.size() % kIndexRowSize, 0u);
    std::vector<IndexRow> rows;
    for (std::size_t at = 0; at + kIndexRowSize <= bytes.size(); at += kIndexRowSize) {
      rows.push_back(decode_index_row(bytes.data() + at));
    }
    return rows;
  }

  // Names are sorted so that listings compare equal whatever order the filesystem returns them in.
  std::vector<std::string> entries(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path base_;
  fs::path dir_;
};

struct Sample {
  std::vector<std::uint8_t> data;
  SampleMetadata metadata;
};

// Everything the finished directory says must agree with what was appended.
void check_cache(const fs::path& dir, const FinishedCache& finished, const std::vector<Sample>& samples,
                 const std::vector<IndexRow>& index) {
  // The manifest that finish returns must equal the one re-read from disk, and its digests must
  // match the finished files.
  const Manifest& manifest = finished.manifest;
  auto on_disk = read_manifest_file(dir);
  ASSERT_TRUE(on_disk.ok()) << on_disk.error().text();
  EXPECT_EQ(*on_disk, manifest);
  EXPECT_EQ(manifest.format_version, 2u);
  EXPECT_EQ(manifest.sample_count, samples.size());
  ASSERT_EQ(index.size(), samples.size());
  EXPECT_EQ(manifest.metadata_sha256, sha256_file(dir / "metadata.arrow").value());
  EXPECT_EQ(manifest.index_sha256, sha256_file(dir / "index.bin").value());

  auto table = read_metadata_table(dir / "metadata.arrow", manifest.metadata_schema);
  ASSERT_TRUE(table.ok()) << table.error().text();
  ASSERT_EQ(table->size(), samples.size());

  // Per-shard running totals: record lengths, raw sample sizes, and the offset at which the next
  // record in that shard must start.
  std::vector<std::uint64_t> record_sum(manifest.shards.size()), data_sum(manifest.shards.size());
  std::vector<std::uint64_t> next_offset(manifest.shards.size());
  std::uint64_t last_shard = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    const IndexRow& row = index[i];
    ASSERT_LT(row.shard_id, manifest.shards.size());
    // Shard ids never decrease along the index, so samples fill shards in append order.
    EXPECT_GE(row.shard_id, last_shard);
    last_shard = row.shard_id;
    // Records in a shard sit back to back from offset 0. With two 60-byte records, the second
    // row's offset must be 60.
    EXPECT_EQ(row.offset, next_offset[row.shard_id]);
    next_offset[row.shard_id] += row.length;
    record_sum[row.shard_id] += row.length;
    data_sum[row.shard_id] += samples[i].data.size();

    const ShardManifest& shard = manifest.shards[row.shard_id];
    const auto file = bytes_of(dir / "shards" / shard.name);
    ASSERT_LE(row.offset + row.length, file.size());
    const std::uint8_t* record = file.data() + row.offset;
    // A record is an 8-byte little-endian length n, then n bytes of compact metadata JSON, then
    // the payload in the rest of the row. With metadata {}, n is 2, so an uncompressed record is
    // the data plus 10 bytes.
    const std::uint64_t n = load_u64_le(record);
    ASSERT_LE(8 + n, row.length);
    const std::string_view json(reinterpret_cast<const char*>(record + 8), n);
    auto embedded = decode_embedded_metadata(json, manifest.metadata_schema);
    ASSERT_TRUE(embedded.ok()) << embedded.error().text();
    // The JSON embedded in the record must decode to the same row as the metadata table and keep
    // the sample's key count.
    EXPECT_EQ(*embedded, (*table)[i]);
    EXPECT_EQ(embedded->size(), samples[i].metadata.size());

    const std::uint8_t* payload = record + 8 + n;
    const std::size_t payload_size = row.length - 8 - n;
    // Whether the payload is raw or lz4 follows the shard's recorded compression, not the writer's
    // setting.
    if (shard.compression.algo == CompressionAlgo::Lz4) {
      auto data = decode_lz4_payload(payload, payload_size);
      ASSERT_TRUE(data.ok()) << data.error().text();
      EXPECT_EQ(*data, samples[i].data);
    } else {
      EXPECT_EQ(std::vector<std::uint8_t>(payload, payload + payload_size), samples[i].data);
    }
  }
  for (std::size_t k = 0; k < manifest.shards.size(); ++k) {
    SCOPED_TRACE(k);
    const ShardManifest& shard = manifest.shards[k];
    const fs::path path = dir / "shards" / shard.name;
    // Shard files hold nothing but records. byte_len must equal both the file size and the sum of
    // its rows' lengths, uncompressed_byte_len must be the sum of raw sample sizes, and no listed
    // shard may be empty.
    EXPECT_EQ(shard.name, shard_file_name(k));
    EXPECT_GT(shard.byte_len, 0u);
    EXPECT_EQ(shard.byte_len, fs::file_size(path));
    EXPECT_EQ(shard.byte_len, record_sum[k]);
    EXPECT_EQ(shard.uncompressed_byte_len, data_sum[k]);
    EXPECT_EQ(shard.sha256, sha256_file(path).value());
  }
}

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

// With a 100-byte limit and 10 bytes of framing, a shard takes a record only if the total stays
// within 100 or the shard is empty. 60+60=120 forces a new shard each time, and 50+50=100 fits
// exactly. A 1000-byte record fills empty shard 0 and the next record moves on. After a 20-byte
// record, a 1000-byte one gets shard 1 alone and the next opens shard 2.
TEST_F(CacheWriterTest, RollsOverBeforeARecordWouldOverfillAShard) {
  struct Case {
    const char* what;
    std::vector<std::size_t> data_sizes;  // metadata {} makes each record 10 bytes longer
    std::vector<std::uint64_t> expected_shards;
  };
  const std::vector<Case> cases = {
      {"60-byte records, one per shard", {50, 50, 50}, {0, 1, 2}},
      {"50-byte records fill a shard exactly", {40, 40, 40, 40, 40}, {0, 0, 1, 1, 2}},
      {"an oversized first record has a shard of its own", {990, 10, 10}, {0, 1, 1}},
      {"an oversized record after others opens its own shard", {10, 990, 10}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a path that does not exist yet, since create refuses an existing one.
    fs::remove_all(dir_);
    CacheWriter writer = create(100);
    std::vector<Sample> samples;
    for (std::size_t size : c.data_sizes) {
      // Each sample is filled with its size truncated to a byte, so samples of different sizes
      // also differ in content.
      samples.push_back({filled(size, static_cast<std::uint8_t>(size)), {}});
      auto appended = writer.append(samples.back().data.data(), size, samples.back().metadata);
      ASSERT_TRUE(appended.ok()) << appended.error().text();
      EXPECT_EQ(appended->data_length, size);
      EXPECT_EQ(appended->record_length, size + 10);
    }
    auto finished = std::move(writer).finish();
    ASSERT_TRUE(finished.ok()) << finished.error().text();
    const auto index = index_rows();
    std::vector<std::uint64_t> shards;
    for (const IndexRow& row : index) shards.push_back(row.shard_id);
    EXPECT_EQ(shards, c.expected_shards);
    // The shard count is the last row's shard id plus one, so finish leaves no empty trailing
    // shard.
    EXPECT_EQ(finished->manifest.shards.size(), c.expected_shards.back() + 1);
    check_cache(dir_, *finished, samples, index);
  }
}

TEST_F(CacheWriterTest, ShardNamesArePaddedToSixDigits) {
  // Ids are zero-padded to six digits but never truncated; wider ids, up to the largest u64, keep
  // every digit.
  EXPECT_EQ(shard_file_name(0), "000000.bin");
  EXPECT_EQ(shard_file_name(12), "000012.bin");
  EXPECT_EQ(shard_file_name(999999), "999999.bin");
  EXPECT_EQ(shard_file_name(1000000), "1000000.bin");
  EXPECT_EQ(shard_file_name(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615.bin");

  // ShardWriter writes into <dir>/shards, so the test creates that directory before opening one
  // directly.
  fs::create_directories(base_ / "shards");
  ShardOutput digests(nullptr, {});
  auto shard = ShardWriter::open(base_, 1000000, digests);
  ASSERT_TRUE(shard.ok()) << shard.error().text();
  EXPECT_TRUE(fs::exists(base_ / "shards" / "1000000.bin"));
}

TEST_F(CacheWriterTest, OneSampleCacheLayout) {
  for (const ShardCompression compression : {kNone, kLz4}) {
    SCOPED_TRACE(algo_text(compression.algo));
    fs::remove_all(dir_);
    CacheWriter writer = create(1 << 20, compression);
    // Keys are given as b then a, yet both the schema and the record's JSON come out sorted with a
    // first.
    const Sample sample{filled(300, 7), {{"b", MetadataValue(std::int64_t{1})}, {"a", MetadataValue(true)}}};
    auto appended = writer.append(sample.data.data(), sample.data.size(), sample.metadata);
    ASSERT_TRUE(appended.ok()) << appended.error().text();
    auto finished = std::move(writer).finish();
    ASSERT_TRUE(finished.ok()) << finished.error().text();

    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"index.bin", "manifest.json", "metadata.arrow", "shards"}));
    EXPECT_EQ(entries(dir_ / "shards"), (std::vector<std::string>{"000000.bin"}));
    const auto index = index_rows();
    ASSERT_EQ(index.size(), 1u);
    // A single record at the start of shard 0 covers the row's whole length, and 24 bytes of index
    // is exactly one row.
    EXPECT_EQ(index[0], (IndexRow{0, 0, appended->record_length}));
    EXPECT_EQ(fs::file_size(dir_ / "index.bin"), 24u);

    const Manifest& manifest = finished->manifest;
    EXPECT_EQ(manifest.source_name, "source \"one\"");
    EXPECT_EQ(manifest.metadata_schema,
              (MetadataSchema{{"a", MetadataKind::Bool}, {"b", MetadataKind::Int}}));
    ASSERT_EQ(manifest.shards.size(), 1u);
    EXPECT_EQ(manifest.shards[0].compression, compression);
    // uncompressed_byte_len counts the raw 300 bytes whatever the compression.
    EXPECT_EQ(manifest.shards[0].uncompressed_byte_len, 300u);

    // The record starts with its metadata length and the compact JSON.
    const auto shard = bytes_of(dir_ / "shards" / "000000.bin");
    const std::string head(shard.begin(), shard.begin() + 24);
    // 0x10 is the 16-byte length of {"a":true,"b":1}, so the length field plus the JSON fill the
    // first 24 bytes.
    EXPECT_EQ(head, std::string("\x10\0\0\0\0\0\0\0{\"a\":true,\"b\":1}", 24));
    if (compression.algo == CompressionAlgo::Lz4) {
      // 300 equal bytes compress well, so the lz4 record is far shorter than the 324-byte
      // uncompressed one.
      EXPECT_LT(appended->record_length, 100u);
    }
    check_cache(dir_, *finished, {sample}, index);
  }
}

TEST_F(CacheWriterTest, EmptyDataRecords) {
  for (const ShardCompression compression : {kNone, kLz4}) {
    SCOPED_TRACE(algo_text(compression.algo));
    fs::remove_all(dir_);
    CacheWriter writer = create(1 << 20, compression);
    // A null pointer with zero length is accepted as empty data.
    auto appended = writer.append(nullptr, 0, {});
    ASSERT_TRUE(appended.ok()) << appended.error().text();
    // The path is built before finish because the writer is moved from there.
    const auto shard_file = dir_ / "shards" / "000000.bin";
    auto finished = std::move(writer).finish();
    ASSERT_TRUE(finished.ok()) << finished.error().text();
    const auto record = bytes_of(shard_file);
    ASSERT_EQ(record.size(), appended->record_length);
    // Both variants start with the 10-byte framing of "{}". Uncompressed, that is the whole
    // record; the lz4 payload of empty data still takes bytes, and its first four are zero.
    EXPECT_EQ(std::string(record.begin(), record.begin() + 10), std::string("\x02\0\0\0\0\0\0\0{}", 10));
    if (compression.algo == CompressionAlgo::None) {
      EXPECT_EQ(record.size(), 10u);
    } else {
      ASSERT_GT(record.size(), 14u);
      EXPECT_EQ(std::string(record.begin() + 10, record.begin() + 14), std::string(4, '\0'));
    }
    // Sample{} has empty data and empty metadata, matching what was appended.
    check_cache(dir_, *finished, {Sample{}}, index_rows());
  }
}

TEST_F(CacheWriterTest, ManyShardsRoundTripWithEveryKind) {
  // A fixed seed keeps sizes and contents the same on every run.
  std::mt19937 gen(11);
  for (const ShardCompression compression : {kNone, kLz4}) {
    SCOPED_TRACE(algo_text(compression.algo));
    fs::remove_all(dir_);
    CacheWriter writer = create(4096, compression);
    std::vector<Sample> samples;
    for (int i = 0; i < 300; ++i) {
      Sample sample;
      // Every 50th sample may reach 19999 bytes, far over the 4096 limit, while the rest stay
      // under 700. Oversized and ordinary records therefore mix, giving more than ten shards.
      const std::size_t size = gen() % (i % 50 == 0 ? 20000 : 700);
      // Only the bytes 'a' to 'd' are used, so lz4 has something to compress.
      for (std::size_t b = 0; b < size; ++b) sample.data.push_back(static_cast<std::uint8_t>(gen() % 4 + 'a'));
      // Covers all four metadata kinds and negative ids. Tags end in a quote, a backslash and a
      // newline to exercise JSON escaping.
      sample.metadata = {{"id", MetadataValue(std::int64_t{i} - 150)},
                         {"keep", MetadataValue(i % 3 == 0)},
                         {"score", MetadataValue(i / 7.0)},
                         {"tag", MetadataValue(std::string(static_cast<std::size_t>(i % 5), 'x') + "\"\\\n")}};
      // Alternate the two entry points; the owning one must give the same record.
      auto appended = i % 2 == 0 ? writer.append(std::vector<std::uint8_t>(sample.data), sample.metadata)
                                 : writer.append(sample.data.data(), sample.data.size(), sample.metadata);
      ASSERT_TRUE(appended.ok()) << appended.error().text();
      EXPECT_EQ(appended->data_length, size);
      samples.push_back(std::move(sample));
    }
    EXPECT_EQ(writer.sample_count(), 300u);
    auto finished = std::move(writer).finish();
    ASSERT_TRUE(finished.ok()) << finished.error().text();
    EXPECT_GT(finished->manifest.shards.size(), 10u);
    check_cache(dir_, *finished, samples, index_rows());
  }
}

TEST_F(CacheWriterTest, EmptyMetadataCacheRoundTrips) {
  // Sizes 0 to 400 give records of 10 to 410 bytes. Shard 0 reaches 640 bytes after four records,
  // and the fifth would make 1050, so it opens shard 1.
  CacheWriter writer = create(1000);
  std::vector<Sample> samples;
  for (int i = 0; i < 5; ++i) {
    samples.push_back({filled(static_cast<std::size_t>(i) * 100, 1), {}});
    ASSERT_TRUE(writer.append(samples.back().data.data(), samples.back().data.size(), {}).ok());
  }
  auto finished = std::move(writer).finish();
  ASSERT_TRUE(finished.ok()) << finished.error().text();
  // With no keys the schema is empty, yet metadata.arrow still reads back as five rows with no
  // columns.
  EXPECT_TRUE(finished->manifest.metadata_schema.empty());
  auto table = read_metadata_table(dir_ / "metadata.arrow", {});
  ASSERT_TRUE(table.ok()) << table.error().text();
  EXPECT_EQ(*table, std::vector<MetadataRow>(5));
  check_cache(dir_, *finished, samples, index_rows());
}

TEST_F(CacheWriterTest, NoSamplesLeavesOnlyTheEmptyFirstShard) {
  // create opens the first shard file eagerly. Finishing with no samples fails and writes no
  // index, metadata or manifest, so that empty file is all that remains.
  CacheWriter writer = create(100);
  auto finished = std::move(writer).finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(finished.error().payload(), "cache source yielded no samples");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"shards"});
  EXPECT_EQ(entries(dir_ / "shards"), std::vector<std::string>{"000000.bin"});
  EXPECT_EQ(fs::file_size(dir_ / "shards" / "000000.bin"), 0u);
}

TEST_F(CacheWriterTest, ExistingPathIsRefusedBeforeAnythingIsCreated) {
  // An existing empty directory and an existing plain file are both refused as InvalidArgument,
  // and nothing is written into the directory.
  fs::create_directories(dir_);
  std::ofstream(base_ / "plain_file") << "x";
  for (const fs::path& taken : {dir_, base_ / "plain_file"}) {
    auto writer = CacheWriter::create(taken, "s", 100, kNone);
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(writer.error().payload(), "cache path already exists: " + taken.string());
  }
  EXPECT_TRUE(fs::is_empty(dir_));

  // A path below a plain file cannot be created.
  auto below_file = CacheWriter::create(base_ / "plain_file" / "cache", "s", 100, kNone);
  // Making parents below a plain file fails in the filesystem, which surfaces as an Io error
  // rather than InvalidArgument.
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error().kind(), ErrorKind::Io);
}

TEST_F(CacheWriterTest, RefusedSampleIsNotWritten) {
  CacheWriter writer = create(100);
  const std::vector<std::uint8_t> data = filled(5, 2);
  // The first append fixes "k" as an int, so the float for the same key is refused and the count
  // stays at one.
  ASSERT_TRUE(writer.append(data.data(), data.size(), {{"k", MetadataValue(std::int64_t{1})}}).ok());
  auto refused = writer.append(data.data(), data.size(), {{"k", MetadataValue(1.0)}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(writer.sample_count(), 1u);
}

// Shard hashing on workers and lz4 payloads made ahead change where the work
// runs, never a byte: every file equals the one written all on one thread,
// and every digest is the file's.
TEST_F(CacheWriterTest, WorkOffTheCallingThreadLeavesEveryFileAsItWas) {
  struct Layout {
    const char* what;
    std::uint64_t max_shard_bytes;
    std::vector<std::size_t> data_sizes;  // metadata {} makes each record 10 bytes longer
  };
  std::vector<std::size_t> many;
  // Every seventh of the 400 sizes is over 150,000 bytes and the rest are under 900. Under a
  // 300,000-byte limit, shards therefore mix large and small records.
  for (std::size_t i = 0; i < 400; ++i) many.push_back(i % 7 == 0 ? 150'000 + i * 100 : (i * 37) % 900);
  // With 10 bytes of framing, each record is exactly kShardBlockSize long. A two-block limit then
  // holds exactly two records per shard, so five records land in shards 0,0,1,1,2.
  const std::size_t block_record = kShardBlockSize - 10;  // records of exactly one block
  const std::vector<Layout> layouts = {
      {"one shard", std::uint64_t{1} << 30, {100, 70'000, 3'000, 1'500'000, 0, 64 * 1024, 64 * 1024 - 1, 9}},
      {"many shards, past the hashing budget", 300'000, many},
      {"records filling shards and blocks exactly", 2 * kShardBlockSize, std::vector<std::size_t>(5, block_record)},
      {"oversized records", 1000, {10, 3'000'000, 20, 2'500'000, 2'500'000, 30}},
  };
  std::mt19937 gen(5);
  std::vector<std::uint8_t> noise(4'000'000);
  // About a third of the bytes are random and the rest 'a', so lz4 output is neither trivial nor
  // incompressible.
  for (auto& b : noise) b = static_cast<std::uint8_t>(gen() % 3 == 0 ? gen() : 'a');

  for (const Layout& layout : layouts) {
    for (const ShardCompression compression : {kNone, kLz4}) {
      SCOPED_TRACE(std::string(layout.what) + ", " + std::string(algo_text(compression.algo)));
      std::vector<Sample> samples;
      for (std::size_t i = 0; i < layout.data_sizes.size(); ++i) {
        const std::size_t size = layout.data_sizes[i];
        // The slice start stays below noise.size() - size, so every slice fits; the largest size,
        // 3,000,000, is under the 4,000,000 bytes of noise.
        const std::size_t from = (i * 7919) % (noise.size() - size);
        samples.push_back({std::vector<std::uint8_t>(noise.begin() + from, noise.begin() + from + size), {}});
      }
      // The reference: no pool, everything on this thread.
      const fs::path reference = base_ / "reference";
      // The reference cache is rebuilt for each layout and compression by a writer with no pool.
      fs::remove_all(reference);
      {
        auto writer = CacheWriter::create(reference, "s", layout.max_shard_bytes, compression);
        ASSERT_TRUE(writer.ok()) << writer.error().text();
        for (const Sample& sample : samples) {
          ASSERT_TRUE(writer->append(sample.data.data(), sample.data.size(), {}).ok());
        }
        ASSERT_TRUE(std::move(*writer).finish().ok());
      }
      // Every mix of one or two workers, with or without encoding ahead, must reproduce the
      // reference.
      for (const std::uint64_t workers : {1, 2}) {
        for (const bool ahead : {false, true}) {
          SCOPED_TRACE("workers " + std::to_string(workers) + (ahead ? ", encoded ahead" : ""));
          auto pool = WorkerPool::start(workers);
          ASSERT_TRUE(pool.ok());
          fs::remove_all(dir_);
          auto writer = CacheWriter::create(dir_, "s", layout.max_shard_bytes, compression, *pool, nullptr);
          ASSERT_TRUE(writer.ok()) << writer.error().text();
          // Untimed (no profile asked for) in one variant: the same files, no stage times.
          const bool timed = !(workers == 2 && ahead);
          // Turning timing off must not change any file, and untimed appends report zero for every
          // stage duration.
          writer->time_stages(timed);
          for (const Sample& sample : samples) {
            SampleBytes bytes(sample.data.size());
            // The copy is skipped for empty samples.
            if (!sample.data.empty()) std::memcpy(bytes.writable(), sample.data.data(), sample.data.size());
            PayloadEncoding encoding;
            // Payloads are compressed before append only in the ahead variants with lz4, and
            // encode_payload_ahead must report exactly what was asked of it.
            encoding.lz4_wanted = ahead && compression.algo == CompressionAlgo::Lz4;
            encode_payload_ahead(bytes, encoding);
            EXPECT_EQ(encoding.lz4_done, encoding.lz4_wanted);
            // This append takes ownership of the bytes together with any encoding already done.
            auto appended = writer->append(std::move(bytes), encoding, {});
            ASSERT_TRUE(appended.ok()) << appended.error().text();
            EXPECT_EQ(appended->data_length, sample.data.size());
            if (!timed) {
              EXPECT_EQ(appended->metadata_validate + appended->record_encode + appended->disk_write,
                        std::chrono::nanoseconds(0));
            }
          }
          auto finished = std::move(*writer).finish();
          ASSERT_TRUE(finished.ok()) << finished.error().text();
          check_cache(dir_, *finished, samples, index_rows());
          // Every regular file under the reference (index, manifest, metadata, shards) must exist
          // at the same relative path with identical bytes. Comparing the shard listings then
          // rules out extra shards.
          for (const auto& entry : fs::recursive_directory_iterator(reference)) {
            if (!entry.is_regular_file()) continue;
            const fs::path name = fs::relative(entry.path(), reference);
            SCOPED_TRACE(name.string());
            EXPECT_TRUE(bytes_of(dir_ / name) == bytes_of(entry.path()));
          }
          EXPECT_EQ(entries(dir_ / "shards"), entries(reference / "shards"));
        }
      }
    }
  }
}

TEST(ShardWriterTest, DataByteCountOverflowIsRefusedBeforeWriting) {
  const fs::path dir = fs::temp_directory_path() / ("brivane_shard_writer_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "shards");
  ShardOutput digests(nullptr, {});
  auto shard = ShardWriter::open(dir, 3, digests);
  ASSERT_TRUE(shard.ok()) << shard.error().text();
  const std::uint8_t record[4] = {1, 2, 3, 4};
  // The third argument adds to the shard's uncompressed byte count. Starting from u64 max minus
  // one, adding 2 would overflow, so the second write is refused before writing, and byte_count
  // stays at the first record's 4 bytes.
  ASSERT_TRUE(shard->write(record, SampleBytes(), std::numeric_limits<std::uint64_t>::max() - 1).ok());
  auto overflow = shard->write(record, SampleBytes(), 2);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().payload(), "shard uncompressed byte length overflowed u64");
  EXPECT_EQ(shard->byte_count(), 4u);
  // A record given in two parts (head, then the payload it takes over).
  SampleBytes payload(3);
  std::memcpy(payload.writable(), record + 1, 3);
  // A one-byte head plus the three-byte payload writes the same four bytes again, and adding 0
  // keeps the count below the limit.
  ASSERT_TRUE(shard->write({record, 1}, std::move(payload), 0).ok());
  EXPECT_EQ(shard->byte_count(), 8u);
  auto manifest = std::move(*shard).finish(kNone);
  ASSERT_TRUE(manifest.ok()) << manifest.error().text();
  EXPECT_EQ(manifest->name, "000003.bin");
  EXPECT_EQ(manifest->byte_len, 8u);
  auto bytes = read_whole_file(dir / "shards" / "000003.bin");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4}));
  // The digest collector holds one digest per finished shard, equal to the file's own SHA-256.
  auto shard_digests = digests.finish();
  ASSERT_TRUE(shard_digests.ok());
  ASSERT_EQ(shard_digests->size(), 1u);
  EXPECT_EQ((*shard_digests)[0], sha256_file(dir / "shards" / "000003.bin").value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brivane
