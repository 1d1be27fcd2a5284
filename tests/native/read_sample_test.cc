/*
 * Tests read_sample and the run readers read_record_run and record_run_length against caches that
 * CacheWriter writes into a temporary directory. The fixture writes a cache and opens it with or
 * without validation. It can damage the cache in place by editing the in-memory index, patching
 * shard bytes, rewriting an index length together with its digest, or replacing the metadata table
 * and its digest. Each test then checks that data and metadata come back as written, or that a
 * read fails with a given ErrorKind and message prefix. The last tests cover how ShardReaderCache
 * keeps open shard files: eviction, sharing one path, and use from several threads.
 */
#include "cache/read_sample.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_writer.h"
#include "cache/format.h"
#include "cache/manifest.h"
#include "cache/metadata_table.h"
#include "cache/open_cache.h"
#include "cache/sha256.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// Pairs a sample's raw bytes with the metadata given to the writer for it; row_of takes the values
// in the order this metadata iterates them.
struct Sample {
  std::string data;
  SampleMetadata metadata;
};

// Picks one of four payload shapes by i % 4: 0 leaves the data empty, 1 gives a 5000-byte run of
// one letter, 2 a short text, and 3 gives 300 bytes from a pattern of k and i. For example, i = 5
// gives 5 % 4 = 1, so the payload is 5000 copies of 'a' + 5 = 'f'. The metadata has one value of
// each kind: id = i - 2 is negative for i < 2, keep alternates, score steps by 0.25, and tag holds
// a double quote.
std::vector<Sample> make_samples(int count) {
  std::vector<Sample> samples;
  for (int i = 0; i < count; ++i) {
    std::string data;
    if (i % 4 == 1) data = std::string(5000, static_cast<char>('a' + i % 26));  // compresses well
    if (i % 4 == 2) data = "sample " + std::to_string(i);
    if (i % 4 == 3) {
      // Each byte is (k*131 + i*7) & 0xFF, so the values spread over the whole byte range instead
      // of repeating one letter.
      for (int k = 0; k < 300; ++k) data.push_back(static_cast<char>((k * 131 + i * 7) & 0xFF));
    }
    samples.push_back({data,
                       {{"id", MetadataValue{std::int64_t{i} - 2}},
                        {"keep", MetadataValue{i % 2 == 0}},
                        {"score", MetadataValue{i * 0.25}},
                        {"tag", MetadataValue{"t\"" + std::to_string(i)}}}});
  }
  return samples;
}

// Builds the expected metadata row from the sample's values alone, keeping their order; reads are
// compared against it.
MetadataRow row_of(const Sample& sample) {
  MetadataRow row;
  for (const auto& [key, value] : sample.metadata) row.push_back(value);
  return row;
}

// Copies the sample's byte view into a std::string, so payloads compare directly with
// Sample::data, including empty and non-text bytes.
std::string text_of(const SampleData& sample) {
  auto data = sample.data();
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

class ReadSampleTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so pattern names the created directory afterwards. The
  // cache goes in a subdirectory so tests can move files out of it into root_.
  void SetUp() override {
    char pattern[] = "/tmp/brivane_read_sample_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "cache";
  }
  // Removes the whole temporary tree, including any file moved aside into root_.
  void TearDown() override { fs::remove_all(root_); }

  // Appends every sample through one CacheWriter and finishes it. max_shard_bytes bounds each
  // shard, so small values spread samples over many shards; a value of 1 gives each record its own
  // shard. An ASSERT here ends only this helper, not the calling test.
  void write_cache(const std::vector<Sample>& samples, CompressionAlgo algo, std::uint64_t max_shard_bytes = 4096) {
    auto writer = CacheWriter::create(dir_, "source", max_shard_bytes, ShardCompression{algo, 1.0});
    ASSERT_TRUE(writer.ok()) << writer.error().text();
    for (const Sample& s : samples) {
      auto appended = writer->append(reinterpret_cast<const std::uint8_t*>(s.data.data()), s.data.size(), s.metadata);
      ASSERT_TRUE(appended.ok()) << appended.error().text();
    }
    // finish is called on the moved writer, so the writer is consumed and not used again.
    auto finished = std::move(*writer).finish();
    ASSERT_TRUE(finished.ok()) << finished.error().text();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure it
  // returns nullptr.
  std::shared_ptr<OpenedCache> open(bool validate) {
    auto opened = open_cache(dir_, validate);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return opened.ok() ? *opened : nullptr;
  }

  // Reads manifest.json, applies the edit and writes the file back, so later opens see the change;
  // tests use it to re-record digests after they change cache files.
  void edit_manifest(const std::function<void(Manifest&)>& edit) {
    auto manifest = read_manifest_file(dir_);
    ASSERT_TRUE(manifest.ok()) << manifest.error().text();
    edit(*manifest);
    ASSERT_TRUE(write_manifest_file(dir_ / "manifest.json", *manifest).ok());
  }

  // Changes the length of index row `i` and re-records the index digest.
  void set_record_length(std::size_t i, std::uint64_t length) {
    // The stream is opened for both reading and writing so the file is not truncated. The length
    // field sits 16 bytes into each kIndexRowSize-byte row, so row i is written at i *
    // kIndexRowSize + 16.
    std::fstream file(dir_ / "index.bin", std::ios::binary | std::ios::in | std::ios::out);
    std::uint8_t bytes[8];
    store_u64_le(bytes, length);
    file.seekp(static_cast<std::streamoff>(i * kIndexRowSize + 16));
    file.write(reinterpret_cast<const char*>(bytes), 8);
    file.close();
    // The file is hashed after close so the digest covers the written bytes, and the manifest then
    // matches the edited index.
    auto digest = sha256_file(dir_ / "index.bin");
    ASSERT_TRUE(digest.ok());
    edit_manifest([&](Manifest& m) { m.index_sha256 = *digest; });
  }

  // Overwrites bytes in place at the given offset and leaves the file's length unchanged.
  static void patch(const fs::path& path, std::uint64_t at, const std::string& bytes) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(at));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Checks the error kind, and that the payload starts with payload_prefix. An empty prefix checks
  // the kind alone, because a zero-length substr always matches.
  static void expect_failure(const Result<SampleData>& read, ErrorKind kind, const std::string& payload_prefix) {
    ASSERT_FALSE(read.ok()) << "read although '" << payload_prefix << "' was expected";
    EXPECT_EQ(read.error().kind(), kind) << read.error().text();
    EXPECT_EQ(read.error().payload().substr(0, payload_prefix.size()), payload_prefix) << read.error().payload();
  }

  // Shard files are named by a six-digit zero-padded number; for example, shard 12 is
  // shards/000012.bin.
  fs::path shard_path(int k) const {
    char name[16];
    std::snprintf(name, sizeof name, "%06d.bin", k);
    return dir_ / "shards" / name;
  }

  // The temporary directory that TearDown removes; dir_ is the cache inside it.
  fs::path root_;
  fs::path dir_;
};

// Writes 12 samples with each compression algorithm and a 1500-byte shard limit, so the cache
// spans several shards. Each sample is then read back one by one and as runs, with the cache
// opened in both modes.
TEST_F(ReadSampleTest, ReturnsWhatWasWrittenForEachAlgorithmAndMode) {
  const std::vector<Sample> samples = make_samples(12);
  for (CompressionAlgo algo : {CompressionAlgo::None, CompressionAlgo::Lz4}) {
    // Clears the previous algorithm's cache so CacheWriter::create starts from an empty directory.
    fs::remove_all(dir_);
    write_cache(samples, algo, 1500);
    for (bool validate : {false, true}) {
      auto cache = open(validate);
      ASSERT_TRUE(cache);
      ASSERT_GT(cache->manifest.shards.size(), 1u);
      // A fresh reader cache for each mode, so files opened in one pass are not reused in the
      // next.
      ShardReaderCache readers;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        auto read = read_sample(*cache, i, readers);
        ASSERT_TRUE(read.ok()) << read.error().text();
        EXPECT_EQ(text_of(*read), samples[i].data) << i;
        EXPECT_EQ(read->metadata, row_of(samples[i])) << i;
      }
      // Read as runs of neighbouring records: the same samples, and a run
      // never crosses a shard (each shard's records make one run).
      std::size_t runs = 0;
      // Each pass reads one run starting at first, then moves first past it; runs counts the
      // passes.
      for (std::uint64_t first = 0; first < samples.size(); ++runs) {
        // The limit is the number of samples left, so a run can never reach past the end of the
        // index.
        const std::size_t count = record_run_length(*cache, first, samples.size() - first);
        ASSERT_GE(count, 1u);
        std::uint64_t id = first;
        auto status = read_record_run(*cache, first, count, readers, [&](SampleData&& sample) {
          EXPECT_EQ(text_of(sample), samples[id].data) << id;
          EXPECT_EQ(sample.metadata, row_of(samples[id])) << id;
          // Every sample handed on must come from the same shard as the run's first record.
          EXPECT_EQ(cache->index[id].shard_id, cache->index[first].shard_id) << id;
          ++id;
        });
        ASSERT_TRUE(status.ok()) << status.error().text();
        ASSERT_EQ(id, first + count);
        first += count;
      }
      EXPECT_EQ(runs, cache->manifest.shards.size());
    }
  }
}

// Puts 20 samples into one shard bounded at 1 MiB. For each case it edits a freshly opened cache's
// in-memory index and checks how many records record_run_length groups from first, up to limit.
TEST_F(ReadSampleTest, RecordRunLengthStopsWhereRecordsStopBeingNeighbours) {
  write_cache(make_samples(20), CompressionAlgo::None, 1 << 20);
  struct Case {
    std::string what;
    std::function<void(OpenedCache&)> edit;
    std::uint64_t first;
    std::size_t limit;
    std::size_t expected;
  };
  // A gap of one byte before record 3 stops the run at 3, and moving record 2 to shard 1 stops it
  // at 2. A first record in a shard out of range, or longer than kRunRecordLimit, gives 0; a long
  // record 4 stops the run at 4. A limit of 0 gives 0, and so does a first at 20, past the 20
  // records.
  const std::vector<Case> cases = {
      {"whole shard", [](OpenedCache&) {}, 0, 6, 6},
      {"limit", [](OpenedCache&) {}, 1, 3, 3},
      {"no limit", [](OpenedCache&) {}, 0, 0, 0},
      {"last sample", [](OpenedCache&) {}, 19, 9, 1},
      {"beyond the index", [](OpenedCache&) {}, 20, 3, 0},
      {"gap", [](OpenedCache& c) { c.index[3].offset += 1; }, 0, 6, 3},
      {"other shard", [](OpenedCache& c) { c.index[2].shard_id = 1; }, 0, 6, 2},
      {"shard out of range", [](OpenedCache& c) { c.index[0].shard_id = 9; }, 0, 6, 0},
      {"large first record", [](OpenedCache& c) { c.index[0].length = kRunRecordLimit + 1; }, 0, 6, 0},
      {"large later record", [](OpenedCache& c) { c.index[4].length = kRunRecordLimit + 1; }, 0, 6, 4},
  };
  for (const Case& c : cases) {
    // Reopened for every case so one case's edits never carry into the next.
    auto cache = open(false);
    c.edit(*cache);
    EXPECT_EQ(record_run_length(*cache, c.first, c.limit), c.expected) << c.what;
  }
  // The combined size is bounded too.
  auto cache = open(false);
  // Lays all 20 records end to end at exactly kRunRecordLimit bytes each, so only the combined
  // byte bound can stop the run. The expected count is the floor of kRunByteLimit /
  // kRunRecordLimit.
  std::uint64_t offset = 0;
  for (IndexRow& row : cache->index) {
    row.offset = offset;
    row.length = kRunRecordLimit;
    offset += row.length;
  }
  EXPECT_EQ(record_run_length(*cache, 0, 20), kRunByteLimit / kRunRecordLimit);
}

// A run that cannot be read or decoded as a whole still hands on the samples
// before the broken one and then fails exactly as read_sample fails for it.
TEST_F(ReadSampleTest, BrokenRunHandsOnTheSamplesBeforeTheFailure) {
  const std::vector<Sample> samples = make_samples(6);
  struct Case {
    std::string what;
    std::function<void(const OpenedCache&)> damage;  // breaks sample 3
    ErrorKind kind;
  };
  // The first case cuts shard 0 five bytes into record 3, so the read runs short and fails as Io.
  // The second overwrites byte 8 of record 3, the first metadata byte after the 8-byte length
  // field, with '[', so decoding fails as Json.
  const std::vector<Case> cases = {
      {"shard cut inside sample 3", [&](const OpenedCache& c) { fs::resize_file(shard_path(0), c.index[3].offset + 5); },
       ErrorKind::Io},
      {"metadata of sample 3", [&](const OpenedCache& c) { patch(shard_path(0), c.index[3].offset + 8, "["); },
       ErrorKind::Json},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    // Rewritten for every case so the previous case's damage is gone.
    write_cache(samples, CompressionAlgo::None, 1 << 20);
    auto cache = open(false);
    // All six samples form one run before the damage, so any shorter result comes from the damage
    // alone.
    ASSERT_EQ(record_run_length(*cache, 0, 6), 6u) << c.what;
    c.damage(*cache);
    ShardReaderCache readers;
    std::vector<std::string> got;
    auto status = read_record_run(*cache, 0, 6, readers, [&](SampleData&& sample) { got.push_back(text_of(sample)); });
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.error().kind(), c.kind) << c.what << ": " << status.error().text();
    // Reading sample 3 alone must give the very same error text as the run gave.
    const auto alone = read_sample(*cache, 3, readers);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(status.error().text(), alone.error().text()) << c.what;
    // Samples 0 to 2 come before the damaged record and must have been handed on intact.
    ASSERT_EQ(got.size(), 3u) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], samples[i].data) << c.what;
  }
}

TEST_F(ReadSampleTest, SampleAndShardNumbersOutOfRange) {
  write_cache(make_samples(3), CompressionAlgo::None);
  auto cache = open(false);
  ShardReaderCache readers;
  // Index 3 is one past the end of the three samples, and UINT64_MAX shows the range check does
  // not wrap around.
  expect_failure(read_sample(*cache, 3, readers), ErrorKind::InvalidCache, "sample index 3 is out of range");
  expect_failure(read_sample(*cache, UINT64_MAX, readers), ErrorKind::InvalidCache,
                 "sample index 18446744073709551615 is out of range");
  // A shard id of 7 is past the shards the manifest lists.
  cache->index[1].shard_id = 7;
  expect_failure(read_sample(*cache, 1, readers), ErrorKind::InvalidCache, "shard id 7 is out of range");
  // No shard file was opened, so both range checks happen before any file is touched.
  EXPECT_EQ(readers.size(), 0u);
}

// Overwrites the first record's 8-byte metadata-length field with n. If n + 8 overflows u64, the
// read reports overflow; for example, 2^64 - 8 + 8 = 2^64. If n + 8 fits but is longer than the
// record, the record is invalid; for a record of length L, n = L - 7 asks for L + 1 bytes.
TEST_F(ReadSampleTest, RecordLengthFieldIsChecked) {
  write_cache(make_samples(1), CompressionAlgo::None);
  // Record 0's length is taken from the unmodified cache; the shard patch below leaves the index
  // alone.
  const std::uint64_t length = open(false)->index[0].length;
  struct Case {
    std::uint64_t n;
    std::string message;
  };
  const std::vector<Case> cases = {
      {UINT64_MAX - 7, "metadata record length overflowed"},  // 2^64 - 8
      {UINT64_MAX, "metadata record length overflowed"},
      {UINT64_MAX - 8, "invalid binary record"},  // n + 8 fits but exceeds the record
      {length - 7, "invalid binary record"},
  };
  for (const Case& c : cases) {
    std::string field(8, '\0');
    store_u64_le(reinterpret_cast<std::uint8_t*>(field.data()), c.n);
    patch(shard_path(0), 0, field);
    // Opened without validation each time, so only the read's own checks see the patched field.
    auto cache = open(false);
    ShardReaderCache readers;
    expect_failure(read_sample(*cache, 0, readers), ErrorKind::InvalidCache, c.message);
  }
}

TEST_F(ReadSampleTest, RecordShorterThanItsHeader) {
  write_cache(make_samples(1), CompressionAlgo::None);
  // A length of 7 cannot hold even the 8-byte metadata-length field. set_record_length re-records
  // the index digest, so the validating open still gets as far as the read.
  set_record_length(0, 7);
  ShardReaderCache readers;
  expect_failure(read_sample(*open(true), 0, readers), ErrorKind::InvalidCache, "invalid binary record");
}

// Writes one empty sample with Lz4, then shortens its record by one byte and then by two.
TEST_F(ReadSampleTest, Lz4PayloadOfFourBytesIsEmptyAndOfThreeFails) {
  std::vector<Sample> samples = make_samples(1);
  samples[0].data.clear();
  write_cache(samples, CompressionAlgo::Lz4);
  // The writer's payload is the 4-byte prefix 0 and a one-byte empty block.
  const std::uint64_t full = open(false)->index[0].length;
  // Dropping the last byte leaves the 4-byte prefix 0 alone, and that must still decode as empty
  // data with its metadata intact.
  set_record_length(0, full - 1);
  ShardReaderCache readers;
  auto read = read_sample(*open(true), 0, readers);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_TRUE(read->data().empty());
  EXPECT_EQ(read->metadata, row_of(samples[0]));

  // Dropping two bytes leaves 3, which is too few for the 4-byte prefix, so decompression fails.
  set_record_length(0, full - 2);
  expect_failure(read_sample(*open(true), 0, readers), ErrorKind::InvalidCache, "failed to decompress lz4 payload: ");
}

// Puts three Lz4 samples in one shard and rewrites sample 1's 4-byte length prefix, which follows
// its 8-byte metadata-length field and its metadata.
TEST_F(ReadSampleTest, Lz4PrefixBeyondTheShardsDataIsRefused) {
  const std::vector<Sample> samples = make_samples(3);
  write_cache(samples, CompressionAlgo::Lz4, 1 << 20);
  auto cache = open(false);
  ASSERT_TRUE(cache);
  const std::uint64_t shard_data = cache->manifest.shards[0].uncompressed_byte_len;
  // 5008 is the data of samples 0 to 2 added up: 0 + 5000 + the 8 bytes of "sample 2".
  ASSERT_EQ(shard_data, 5008u);
  std::uint8_t header[8];
  std::ifstream shard(shard_path(0), std::ios::binary);
  shard.seekg(static_cast<std::streamoff>(cache->index[1].offset));
  shard.read(reinterpret_cast<char*>(header), 8);
  // Record offset + 8 + metadata length is the first payload byte, where the prefix starts.
  const std::uint64_t prefix_at = cache->index[1].offset + 8 + load_u64_le(header);
  // Encodes n as 4 little-endian bytes, low byte first.
  auto prefix = [](std::uint32_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
  };

  // 5009 is one byte more than the shard declares, so the read is refused.
  patch(shard_path(0), prefix_at, prefix(5009));
  ShardReaderCache readers;
  expect_failure(read_sample(*open(false), 1, readers), ErrorKind::InvalidCache,
                 "failed to decompress lz4 payload: length prefix 5009 exceeds the 5008 bytes of data its shard "
                 "declares");
  // As much as the whole shard holds is still a bound the record may use.
  patch(shard_path(0), prefix_at, prefix(5008));
  auto read = read_sample(*open(false), 1, readers);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(text_of(*read), samples[1].data);
}

// Breaks both the metadata and the payload of one Lz4 record. The error comes out as Json and not
// as the InvalidCache of a short payload, which shows the metadata is decoded first.
TEST_F(ReadSampleTest, MetadataIsDecodedBeforeThePayload) {
  write_cache(make_samples(1), CompressionAlgo::Lz4);
  std::uint8_t header[8];
  // The metadata-length field is read before patching, so the record can be cut exactly 3 bytes
  // into the payload.
  std::ifstream(shard_path(0), std::ios::binary).read(reinterpret_cast<char*>(header), 8);
  // Both parts broken: the JSON's opening brace, and a payload cut to 3 bytes.
  patch(shard_path(0), 8, "[");
  // 8 + metadata length + 3 ends the record 3 bytes into the payload, the length shown above to
  // fail decompression.
  set_record_length(0, 8 + load_u64_le(header) + 3);
  ShardReaderCache readers;
  auto read = read_sample(*open(false), 0, readers);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::Json) << read.error().text();
}

// Replaces metadata.arrow with a table whose row 2 has score 99.5, in column 2, and re-records its
// digest so both kinds of open succeed. Only the validating open compares a read's embedded
// metadata with the table.
TEST_F(ReadSampleTest, EmbeddedMetadataIsComparedWithTheTableOnlyWhenValidating) {
  const std::vector<Sample> samples = make_samples(4);
  write_cache(samples, CompressionAlgo::None);
  std::vector<MetadataRow> rows;
  for (const Sample& s : samples) rows.push_back(row_of(s));
  rows[2][2] = MetadataValue{99.5};
  auto manifest = read_manifest_file(dir_);
  ASSERT_TRUE(manifest.ok());
  ASSERT_TRUE(write_metadata_table(dir_ / "metadata.arrow", manifest->metadata_schema, rows).ok());
  auto digest = sha256_file(dir_ / "metadata.arrow");
  ASSERT_TRUE(digest.ok());
  edit_manifest([&](Manifest& m) { m.metadata_sha256 = *digest; });

  ShardReaderCache readers;
  auto plain = open(false);
  auto read = read_sample(*plain, 2, readers);
  ASSERT_TRUE(read.ok()) << read.error().text();
  // The plain read returns the metadata embedded in the record, not the altered table row.
  EXPECT_EQ(read->metadata, row_of(samples[2]));

  auto validating = open(true);
  // Sample 1's table row is unchanged, so the validating read of it still succeeds.
  EXPECT_TRUE(read_sample(*validating, 1, readers).ok());
  expect_failure(read_sample(*validating, 2, readers), ErrorKind::InvalidCache,
                 "embedded metadata does not match metadata.arrow for sample 2");
}

TEST_F(ReadSampleTest, ValidatingReadLoadsMissingRowsUnderTheLock) {
  const std::vector<Sample> samples = make_samples(3);
  write_cache(samples, CompressionAlgo::None);
  auto cache = open(true);
  ShardReaderCache readers;

  // Emptying the optional rows makes the next validating read load the table.
  cache->rows.reset();
  ASSERT_TRUE(read_sample(*cache, 1, readers).ok());
  ASSERT_TRUE(cache->rows.has_value());
  // The load fills one row for each of the 3 samples.
  EXPECT_EQ(cache->rows->size(), 3u);

  // Dropping the last row leaves rows 0 and 1, so sample 2 has no row.
  cache->rows->pop_back();
  expect_failure(read_sample(*cache, 2, readers), ErrorKind::InvalidCache, "metadata row 2 is out of range");

  // A failed load is returned as it is and leaves the slot empty for a retry.
  cache->rows.reset();
  // Moving the table out of the cache directory makes the next load fail as Io.
  fs::rename(dir_ / "metadata.arrow", root_ / "aside");
  expect_failure(read_sample(*cache, 0, readers), ErrorKind::Io, "");
  EXPECT_FALSE(cache->rows.has_value());
  fs::rename(root_ / "aside", dir_ / "metadata.arrow");
  EXPECT_TRUE(read_sample(*cache, 0, readers).ok());

  // Once rows_poisoned is set, reads fail as WorkerFailed even though rows are loaded.
  cache->rows_poisoned = true;
  expect_failure(read_sample(*cache, 0, readers), ErrorKind::WorkerFailed, "");
}

// A 1-byte shard limit gives each sample its own shard. Shard 1 is cut to 3 bytes after opening,
// so its read comes up short; shard 2 is removed, so opening it fails.
TEST_F(ReadSampleTest, ShardChangedAfterOpeningFailsAsIo) {
  write_cache(make_samples(3), CompressionAlgo::None, 1);
  auto cache = open(false);
  ShardReaderCache readers;
  fs::resize_file(shard_path(1), 3);
  expect_failure(read_sample(*cache, 1, readers), ErrorKind::Io, "failed to fill whole buffer");
  fs::remove(shard_path(2));
  expect_failure(read_sample(*cache, 2, readers), ErrorKind::Io, "No such file or directory");
  // Only shard 1 stays open, because the removed shard 2 was never opened.
  EXPECT_EQ(readers.size(), 1u);
}

// Fills the reader cache to 64 files. It then checks that the file opened earliest is evicted
// first, even if it was used since, and that reopening an evicted file counts as a new opening.
TEST_F(ReadSampleTest, ReaderCacheEvictsByAgeOfOpening) {
  // One record per shard: 66 shards.
  write_cache(make_samples(66), CompressionAlgo::None, 1);
  auto cache = open(false);
  ASSERT_EQ(cache->manifest.shards.size(), 66u);
  const auto path = [&](int k) { return cache->shard_files[k].path; };
  ShardReaderCache readers;
  for (int k = 0; k < 64; ++k) ASSERT_TRUE(read_sample(*cache, k, readers).ok());
  EXPECT_EQ(readers.size(), 64u);
  // Use does not refresh: shard 0, read just before, still goes first.
  ASSERT_TRUE(read_sample(*cache, 0, readers).ok());
  // The 65th file forces one eviction; opened_files counts every opening, so 64 + 1 = 65.
  ASSERT_TRUE(read_sample(*cache, 64, readers).ok());
  EXPECT_EQ(readers.size(), 64u);
  EXPECT_FALSE(readers.contains(path(0)));
  EXPECT_TRUE(readers.contains(path(1)));
  EXPECT_TRUE(readers.contains(path(64)));
  EXPECT_EQ(readers.opened_files(), 65u);

  // Shard 0 was evicted, so reading it opens it again and evicts shard 1, now the oldest. Shard 65
  // then evicts shard 2, for 65 + 2 = 67 openings.
  ASSERT_TRUE(read_sample(*cache, 0, readers).ok());
  EXPECT_FALSE(readers.contains(path(1)));
  ASSERT_TRUE(read_sample(*cache, 65, readers).ok());
  EXPECT_FALSE(readers.contains(path(2)));
  EXPECT_TRUE(readers.contains(path(0)));
  EXPECT_EQ(readers.opened_files(), 67u);
}

TEST_F(ReadSampleTest, RepeatedReadsShareOneOpenFile) {
  write_cache(make_samples(4), CompressionAlgo::None);
  auto cache = open(false);
  // The same directory spelled differently is the same path.
  auto respelled = open_cache(fs::path(root_.native() + "//cache/"), false);
  ASSERT_TRUE(respelled.ok()) << respelled.error().text();
  ShardReaderCache readers;
  ASSERT_TRUE(read_sample(*cache, 0, readers).ok());
  ASSERT_TRUE(read_sample(*cache, 0, readers).ok());
  ASSERT_TRUE(read_sample(**respelled, 0, readers).ok());
  // Three reads, two of them through a second cache, opened the file once and keep one entry.
  EXPECT_EQ(readers.opened_files(), 1u);
  EXPECT_EQ(readers.size(), 1u);
}

// Four threads each read all 40 samples five times, in orders offset by thread: id = (i*7 + t) %
// 40, so t = 1 and i = 3 give 22. Since 7 and 40 share no factor, each round visits every id. Each
// thread uses its own this_thread_reader_cache.
TEST_F(ReadSampleTest, ThreadsReadOneCacheConcurrently) {
  const std::vector<Sample> samples = make_samples(40);
  write_cache(samples, CompressionAlgo::Lz4, 2000);
  auto cache = open(true);
  cache->rows.reset();  // the first readers race to load the table
  // One counter per thread, so no thread writes to another thread's slot.
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ShardReaderCache& readers = this_thread_reader_cache();
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
          const std::size_t id = (i * 7 + t) % samples.size();
          auto read = read_sample(*cache, id, readers);
          if (!read.ok() || text_of(*read) != samples[id].data || read->metadata != row_of(samples[id])) {
            ++failures[t];
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace brivane
