/*
 * Tests the profiler that gathers call counts, durations and byte totals for each source and
 * stage, and writes them as a pretty-printed JSON report. Each fixture test writes into a fresh
 * temporary directory and reads the file back whole. It then either compares the text exactly or
 * parses it with numbers kept as strings, so totals wider than 64 bits can be checked digit for
 * digit. The report must sort sources and stages by name and leave out stages that record never
 * touched. A failed write must carry an Io or Json kind. Free tests cover the saturating
 * StageStats counters, u128_decimal and the conversion of chrono durations.
 */
#include "writer/profiler/profiler.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace brivane {
namespace {

namespace fs = std::filesystem;
// Largest 64-bit value, used to push seconds, bytes and call counts to their limits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class ProfilerReport : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so concurrent runs and different
  // tests never share a directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("brivane_profiler_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same pid and name before recreating the
    // directory empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads the whole file in binary mode, so the exact bytes, newlines included, reach the
  // comparisons.
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Numbers kept as text so totals beyond 64 bits survive.
  static rapidjson::Document parse(const std::string& text) {
    rapidjson::Document doc;
    // With this flag every number, calls and bytes included, is read back through GetString rather
    // than as an integer.
    doc.Parse<rapidjson::kParseNumbersAsStringsFlag>(text.c_str(), text.size());
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
  }

  fs::path dir_;
};

TEST_F(ProfilerReport, PrettyJsonWithSourcesAndStagesInByteOrder) {
  const fs::path path = dir_ / "report.json";
  Profiler profiler(path.string());
  // b before a, and stages in the writer's order: the report sorts both.
  profiler.record("b", ProfileStage::python_next, std::chrono::nanoseconds(7), 0);
  // Together with the next call this gives disk_write 2 s 5 ns plus 10 ns = 2000000015 ns, 2 calls
  // and 40 + 2 = 42 bytes.
  profiler.record("b", ProfileStage::disk_write, ProfileDuration(2, 5), 40);
  profiler.record("b", ProfileStage::disk_write, ProfileDuration(0, 10), 2);
  // Three microseconds appear in the report as 3000 ns.
  profiler.record("a", ProfileStage::publish, std::chrono::microseconds(3), 0);
  ASSERT_TRUE(profiler.write_report().ok());

  const std::string text = slurp(path);
  const std::string expected_tail = R"(,
  "sources": [
    {
      "source_name": "a",
      "stages": [
        {
          "name": "publish",
          "calls": 1,
          "total_ns": 3000,
          "bytes": 0
        }
      ]
    },
    {
      "source_name": "b",
      "stages": [
        {
          "name": "disk_write",
          "calls": 2,
          "total_ns": 2000000015,
          "bytes": 42
        },
        {
          "name": "python_next",
          "calls": 1,
          "total_ns": 7,
          "bytes": 0
        }
      ]
    }
  ]
})";
  // elapsed_ns depends on wall time, so only its shape is matched; everything after it must match
  // the expected text byte for byte, indentation included.
  std::smatch head;
  ASSERT_TRUE(std::regex_search(text, head, std::regex(R"(^\{\n  "format_version": 1,\n  "elapsed_ns": [0-9]+)")))
      << text;
  EXPECT_EQ(text.substr(head.length()), expected_tail);
}

TEST_F(ProfilerReport, AllTwelveStagesAppearInByteOrder) {
  const fs::path path = dir_ / "all.json";
  Profiler profiler(path.string());
  for (std::size_t i = 0; i < kProfileStageCount; ++i) {
    // Every stage index in turn is cast to ProfileStage, each with 1 ns and i bytes, so all twelve
    // appear under one source.
    profiler.record("s", static_cast<ProfileStage>(i), ProfileDuration(0, 1), i);
  }
  ASSERT_TRUE(profiler.write_report().ok());
  const auto doc = parse(slurp(path));
  std::vector<std::string> names;
  for (const auto& stage : doc["sources"][0]["stages"].GetArray()) names.emplace_back(stage["name"].GetString());
  // The expected order is plain byte order of the stage names, not the enum order used when
  // recording.
  EXPECT_EQ(names, (std::vector<std::string>{"compression", "disk_write", "finish_index", "finish_manifest",
                                             "finish_metadata", "ingress_wait", "metadata_validate", "publish",
                                             "python_extract", "python_next", "record_encode", "shard_flush"}));
}

TEST_F(ProfilerReport, EmptyTableAndEscapedNames) {
  {
    const fs::path path = dir_ / "empty.json";
    Profiler profiler(path.string());
    ASSERT_TRUE(profiler.write_report().ok());
    // With nothing recorded, sources is written as an empty array on one line.
    EXPECT_TRUE(std::regex_match(slurp(path), std::regex(R"(\{\n  "format_version": 1,\n  "elapsed_ns": [0-9]+,)"
                                                          R"(\n  "sources": \[\]\n\})")));
  }
  const fs::path path = dir_ / "names.json";
  Profiler profiler(path.string());
  // The explicit length of 12 keeps every byte: a quote, a backslash, a newline, two control
  // bytes, a two-byte UTF-8 letter and a slash.
  const std::string odd("q\"u\\o\nt\x01\x1f\xc3\xa9/", 12);
  profiler.record(odd, ProfileStage::publish, {}, 0);
  ASSERT_TRUE(profiler.write_report().ok());
  const std::string text = slurp(path);
  EXPECT_NE(text.find(R"("q\"u\\o\nt\u0001\u001fé/")"), std::string::npos) << text;
  // Parsing the escaped name must give back the exact original bytes.
  EXPECT_EQ(parse(text)["sources"][0]["source_name"].GetString(), odd);
}

TEST_F(ProfilerReport, TotalsBeyondSixtyFourBitsAreExact) {
  const fs::path path = dir_ / "big.json";
  Profiler profiler(path.string());
  // Each call adds kMax s and 999999999 ns, which is 18446744073709551615999999999 ns; two calls
  // give 36893488147419103231999999998, which fits only in 128 bits.
  profiler.record("s", ProfileStage::compression, ProfileDuration(kMax, 999'999'999), kMax);
  profiler.record("s", ProfileStage::compression, ProfileDuration(kMax, 999'999'999), kMax);
  ASSERT_TRUE(profiler.write_report().ok());
  const auto doc = parse(slurp(path));
  const auto& stage = doc["sources"][0]["stages"][0];
  EXPECT_STREQ(stage["total_ns"].GetString(), "36893488147419103231999999998");
  // Bytes stay 64-bit, so kMax + kMax stops at kMax rather than wrapping.
  EXPECT_STREQ(stage["bytes"].GetString(), "18446744073709551615");  // saturated
  EXPECT_STREQ(stage["calls"].GetString(), "2");
}

// Work measured after its calls were recorded (hashing on a worker) adds to
// their stage's time only; a stage never recorded stays out of the report.
TEST_F(ProfilerReport, LateTimeAddsToAStageWithoutACall) {
  Profiler profiler((dir_ / "report.json").string());
  profiler.record("s", ProfileStage::disk_write, std::chrono::nanoseconds(100), 24);
  profiler.add_time("s", ProfileStage::disk_write, std::chrono::nanoseconds(50));
  profiler.add_time("s", ProfileStage::compression, std::chrono::nanoseconds(7));
  // disk_write shows 1 call with 100 + 50 ns; the add_time on compression above created nothing,
  // which the check below confirms.
  auto stats = profiler.stats("s", ProfileStage::disk_write);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->calls, 1u);
  EXPECT_TRUE(stats->total_ns == 150);
  EXPECT_EQ(stats->bytes, 24u);
  EXPECT_FALSE(profiler.stats("s", ProfileStage::compression).has_value());
  ASSERT_TRUE(profiler.write_report().ok());
  const auto doc = parse(slurp(dir_ / "report.json"));
  // Only disk_write is written, since compression got time but was never recorded.
  ASSERT_EQ(doc["sources"][0]["stages"].Size(), 1u);
}

TEST(StageStats, EveryCounterSaturates) {
  const unsigned __int128 max128 = ~static_cast<unsigned __int128>(0);
  // Each field starts just below its limit: calls at kMax, total_ns one below the 128-bit maximum,
  // and bytes five below kMax.
  StageStats s{kMax, max128 - 1, kMax - 5};
  // Adding 10 ns and 10 bytes would overflow total_ns and bytes, so all three fields must stop at
  // their maxima.
  s.add(10, 10);
  EXPECT_EQ(s.calls, kMax);
  EXPECT_TRUE(s.total_ns == max128);
  EXPECT_EQ(s.bytes, kMax);
  EXPECT_EQ(u128_decimal(max128), "340282366920938463463374607431768211455");
  EXPECT_EQ(u128_decimal(0), "0");
}

TEST(ProfileDuration, FromChronoDurations) {
  struct Case {
    ProfileDuration d;
    std::uint64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {std::chrono::milliseconds(1500), 1, 500'000'000},
      {std::chrono::nanoseconds(-5), 0, 0},
      {std::chrono::hours(2), 7200, 0},
      {std::chrono::steady_clock::duration(999'999'999), 0, 999'999'999},
  };
  // Per the cases: 1500 ms splits into 1 s and 500000000 ns, a negative duration becomes zero, and
  // 2 h becomes 7200 s.
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.seconds, c.seconds);
    EXPECT_EQ(c.d.nanos, c.nanos);
  }
}

TEST_F(ProfilerReport, DisabledRecordsNothingAndWritesNothing) {
  // A Profiler built with no path is disabled; record is ignored and write_report succeeds without
  // creating any file.
  Profiler profiler;
  EXPECT_FALSE(profiler.enabled());
  profiler.record("s", ProfileStage::publish, ProfileDuration(1, 0), 1);
  EXPECT_FALSE(profiler.stats("s", ProfileStage::publish).has_value());
  EXPECT_TRUE(profiler.write_report().ok());
  // No file appeared anywhere in the test directory.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ProfilerReport, CreatesMissingDirectoriesAndReplacesAnOldReport) {
  const fs::path path = dir_ / "x" / "y" / "report.json";
  fs::create_directories(path.parent_path());
  // An older report of 10000 bytes is longer than the new one, so parsing only succeeds if the
  // file is truncated rather than overwritten in place.
  std::ofstream(path) << std::string(10000, 'z');
  Profiler profiler(path.string());
  ASSERT_TRUE(profiler.write_report().ok());
  EXPECT_EQ(parse(slurp(path))["sources"].Size(), 0u);

  const fs::path fresh = dir_ / "new" / "deeper" / "r.json";
  // Neither new nor deeper exists yet, so write_report must create both.
  Profiler second(fresh.string());
  ASSERT_TRUE(second.write_report().ok());
  EXPECT_TRUE(fs::is_regular_file(fresh));
}

TEST_F(ProfilerReport, FailuresCarryTheirKinds) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    std::string path;
    std::size_t sources;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      // The parent is a regular file.
      {(dir_ / "file" / "r.json").string(), 0, ErrorKind::Io, "I/O error: Not a directory (os error 20)"},
      {dir_.string(), 0, ErrorKind::Io, "I/O error: Is a directory (os error 21)"},
      // A small report only reaches the disk in the final flush, which must not pass as success.
      {"/dev/full", 1, ErrorKind::Io, "I/O error: No space left on device (os error 28)"},
      // A large one fails while it is serialised.
      {"/dev/full", 200, ErrorKind::Json, "JSON error: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case gets its own Profiler; sources controls the report size, which decides whether the
    // failure comes from serialisation or from the final flush.
    Profiler profiler(c.path);
    for (std::size_t i = 0; i < c.sources; ++i) {
      profiler.record("source-" + std::to_string(i), ProfileStage::disk_write, ProfileDuration(1, 0), 1);
    }
    const Status status = profiler.write_report();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), c.kind);
    EXPECT_EQ(status.error().text(), c.text);
  }
}

}  // namespace
}  // namespace brivane
