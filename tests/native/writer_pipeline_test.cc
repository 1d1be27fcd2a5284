/*
 * Tests the writer's relay and write pipelines. RelayPipeline takes items tagged with a position
 * and passes them back through a caller-given process callback in hand-off order, never holding
 * more than its limit in flight. While it waits, it runs an optional signal handler and stops on
 * that handler's error. ListWritePipeline and SingleSourceWrite feed samples into cache
 * directories staged under base/tmp, publish them to base/name and report one result per slot. The
 * tests check those results, the files left on disk and the profiler's counts. Each WriterPipeline
 * test gets its own base directory, cleared before and after the test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <vector>

#include "cache/manifest.h"
#include "cache/open_cache.h"
#include "cache/read_sample.h"
#include "cache/shard_reader_cache.h"
#include "runtime/worker_pool.h"
#include "writer/pipeline/relay_pipeline.h"
#include "writer/pipeline/write_pipeline.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

// Starts a pool of the given size and records a test failure if it cannot start.
std::shared_ptr<WorkerPool> pool_of(std::uint64_t workers) {
  auto pool = WorkerPool::start(workers);
  EXPECT_TRUE(pool.ok());
  return pool.value();
}

// One parameterised run: the pool's worker count and the relay's in-flight limit.
struct RelayCase {
  std::uint64_t workers;
  std::uint64_t limit;
};

class WriterRelayOrder : public ::testing::TestWithParam<RelayCase> {};

// Items are unique_ptrs, so the relay must move them through without copying. 20000 hand-offs are
// enough that any reordering would show in the final check.
TEST_P(WriterRelayOrder, ProcessesInHandOffOrder) {
  const auto [workers, limit] = GetParam();
  RelayPipeline<std::unique_ptr<std::uint64_t>> relay(pool_of(workers), limit, nullptr, "overflow");
  std::vector<std::uint64_t> seen;
  std::uint64_t max_in_flight = 0;
  // Records values in call order; the check at the end requires exactly 0, 1, 2, … with no gaps.
  auto process = [&](std::unique_ptr<std::uint64_t>&& item) {
    seen.push_back(*item);
    return ok_status();
  };
  constexpr std::uint64_t kItems = 20000;
  for (std::uint64_t i = 0; i < kItems; ++i) {
    ASSERT_TRUE(relay.hand_off(i, std::make_unique<std::uint64_t>(i), process).ok());
    // Sampled after every hand-off; the later EXPECT_EQ needs the relay to both reach and never
    // pass its limit. For example, with RelayCase{8, 8} the maximum seen must be exactly 8.
    max_in_flight = std::max(max_in_flight, relay.in_flight());
    // Taking in what is back already, now and then, keeps the order too.
    if (i % 3 == 0) ASSERT_TRUE(relay.take_in_ready(process).ok());
  }
  // Drain processes whatever is still out, and nothing may be left waiting for reordering
  // afterwards.
  ASSERT_TRUE(relay.drain(process).ok());
  EXPECT_TRUE(relay.reorder_empty());
  EXPECT_EQ(max_in_flight, relay.limit());
  ASSERT_EQ(seen.size(), kItems);
  for (std::uint64_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], i);
}

// Covers more workers than the limit, a single worker, and worker counts equal to the limit.
INSTANTIATE_TEST_SUITE_P(Limits, WriterRelayOrder,
                         ::testing::Values(RelayCase{4, 1}, RelayCase{1, 1}, RelayCase{8, 8}, RelayCase{2, 2}));

// The handler succeeds on its first two calls and returns an interrupt error on the third.
// take_in_one must return that error after exactly three checks, and the item must not be lost.
TEST(WriterRelay, RunsSignalHandlersWhileWaitingAndStopsOnTheirFailure) {
  auto pool = pool_of(1);
  std::latch release(1);
  // Keep the only worker busy so the relayed item cannot come back yet.
  ASSERT_TRUE(pool->submit(Job([&release] { release.wait(); })).ok());
  std::atomic<int> checks{0};
  RelayPipeline<int> relay(pool, 1, [&]() -> Status {
    if (++checks < 3) return ok_status();
    return ModuleError(ErrorKind::PythonInterrupt, "KeyboardInterrupt: ");
  }, "overflow");
  int processed = 0;
  auto process = [&](int&&) {
    ++processed;
    return ok_status();
  };
  ASSERT_TRUE(relay.hand_off(0, 7, process).ok());
  Status waited = relay.take_in_one(process);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind(), ErrorKind::PythonInterrupt);
  EXPECT_EQ(checks.load(), 3);
  release.count_down();
  // Once the worker is released, a second take_in_one still gets the item that the interrupted
  // wait left behind.
  ASSERT_TRUE(relay.take_in_one(process).ok());  // the item still arrives
  EXPECT_EQ(processed, 1);
}

// With a limit of 2, the third hand-off may have to take back an earlier item to make room. So
// item 1's failure can come either from that hand-off or from drain, and the test accepts both.
TEST(WriterRelay, ProcessingFailureIsReturned) {
  RelayPipeline<int> relay(pool_of(2), 2, nullptr, "overflow");
  auto process = [](int&& v) -> Status {
    if (v == 1) return ModuleError::io("disk full");
    return ok_status();
  };
  ASSERT_TRUE(relay.hand_off(0, 0, process).ok());
  ASSERT_TRUE(relay.hand_off(1, 1, process).ok());
  Status third = relay.hand_off(2, 2, process);
  Status drained = third.ok() ? relay.drain(process) : third;
  ASSERT_FALSE(drained.ok());
  // ModuleError::io's message comes back prefixed with "I/O error: ".
  EXPECT_EQ(drained.error().text(), "I/O error: disk full");
}

// ---- the pipelines over real cache writers ----

SampleInput sample(std::uint8_t fill, std::size_t size, SampleMetadata metadata) {
  // Every byte equals fill, so a reader can check the content byte by byte against the sample's
  // index truncated to uint8.
  SampleInput input;
  input.data = SampleBytes(size);
  std::fill(input.data.writable(), input.data.writable() + size, fill);
  input.metadata = std::move(metadata);
  return input;
}

class WriterPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name so that runs and tests do not
    // share a directory. remove_all clears anything left behind by an earlier run.
    base_ = fs::temp_directory_path() / ("brv_pipe_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    // 1 << 20 is 1,048,576 bytes per shard.
    config_.max_shard_bytes = 1 << 20;
    config_.prefetch_size = 4;
    // The context points at the fixture's config_ and profiler_. Tests can therefore change
    // config_ before building a pipeline and read profiler_ after it.
    context_.pool = pool_of(4);
    context_.num_workers = 4;
    context_.config = &config_;
    context_.profiler = &profiler_;
  }
  void TearDown() override { fs::remove_all(base_); }

  // Source at result slot position, published to base_/name and staged in base_/tmp/name.
  std::unique_ptr<BeginSource> begin(std::uint64_t position, const std::string& name) {
    return std::make_unique<BeginSource>(BeginSource{position, name, StagedDestination{base_ / name, base_ / "tmp" / name, {}}});
  }

  fs::path base_;
  WriterConfig config_;
  Profiler profiler_{std::string("unused.json")};
  WriteContext context_;
};

// Three slots: slot 1 is filled directly by a ResultReady, slot 0 by source "a" and slot 2 by
// source "b". A success carries the destination path as its detail, and a failure carries its
// text.
TEST_F(WriterPipeline, ListModeWritesPublishesAndKeepsPositions) {
  ListWritePipeline pipeline(context_, 3);
  ASSERT_TRUE(pipeline.hand_off(std::make_unique<ResultReady>(ResultReady{1, SourceResult::failed("x", "nope")})).ok());
  ASSERT_TRUE(pipeline.hand_off(begin(0, "a")).ok());
  // Each sample is 10 bytes, and its metadata key "i" holds the loop index.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pipeline.hand_off(sample(i, 10, {{"i", std::int64_t{i}}})).ok());
  ASSERT_TRUE(pipeline.hand_off(EndSource{}).ok());
  ASSERT_TRUE(pipeline.hand_off(begin(2, "b")).ok());
  ASSERT_TRUE(pipeline.hand_off(sample(1, 1, {})).ok());
  ASSERT_TRUE(pipeline.hand_off(EndSource{}).ok());
  auto results = pipeline.finish();
  ASSERT_TRUE(results.ok()) << results.error().text();
  ASSERT_EQ(results->size(), 3u);
  EXPECT_TRUE((*results)[0].success);
  EXPECT_EQ((*results)[0].detail, (base_ / "a").string());
  EXPECT_EQ((*results)[1].detail, "nope");
  EXPECT_TRUE((*results)[2].success);
  auto manifest = read_manifest_file(base_ / "a");
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->sample_count, 50u);
  // Publishing moves the staged cache out, so the tmp directory ends up empty.
  EXPECT_TRUE(fs::is_empty(base_ / "tmp"));
  for (ProfileStage stage : {ProfileStage::metadata_validate, ProfileStage::disk_write}) {
    EXPECT_EQ(profiler_.stats("a", stage)->calls, 50u);
  }
  // 50 samples × 10 bytes gives 500 bytes through the compression stage.
  EXPECT_EQ(profiler_.stats("a", ProfileStage::compression)->bytes, 500u);
  EXPECT_EQ(profiler_.stats("a", ProfileStage::publish)->calls, 1u);
}

// With lz4 the workers make the payloads (a run's small ones into one buffer
// of the run's): every sample reads back as it was handed off, in both modes.
TEST_F(WriterPipeline, Lz4PayloadsMadeOnTheWorkersReadBackAsHandedOff) {
  config_.shard_compression = ShardCompression{CompressionAlgo::Lz4, 1.0};
  config_.max_shard_bytes = 100'000;
  // Every fiftieth sample from i = 7 on is large: 7 → 70,007 and 57 → 70,057 bytes, both over half
  // the 100,000-byte shard limit. The rest are under 900 bytes, e.g. 3 → 111. Only i = 0 gives an
  // empty sample, since 37 shares no factor with 900.
  auto size_of = [](int i) -> std::size_t { return i % 50 == 7 ? 70'000 + i : (i * 37) % 900; };
  constexpr int kSamples = 300;
  {
    ListWritePipeline pipeline(context_, 1);
    ASSERT_TRUE(pipeline.hand_off(begin(0, "a")).ok());
    for (int i = 0; i < kSamples; ++i) ASSERT_TRUE(pipeline.hand_off(sample(i, size_of(i), {})).ok());
    ASSERT_TRUE(pipeline.hand_off(EndSource{}).ok());
    auto results = pipeline.finish();
    ASSERT_TRUE(results.ok() && (*results)[0].success);
  }
  // The same samples go through the single-source path; start must come before the first hand_off.
  auto single = SingleSourceWrite::create(context_, "b", StagedDestination{base_ / "b", base_ / "tmp" / "b", {}});
  ASSERT_TRUE(single.ok());
  (*single)->start();
  for (int i = 0; i < kSamples; ++i) ASSERT_TRUE((*single)->hand_off(sample(i, size_of(i), {})).ok());
  ASSERT_TRUE((*single)->complete().ok());
  for (const char* name : {"a", "b"}) {
    auto opened = open_cache(base_ / name, true);  // the digests are checked as well
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    ShardReaderCache readers;
    for (int i = 0; i < kSamples; ++i) {
      // The ShardReaderCache is reused across all reads of one cache.
      auto read = read_sample(**opened, static_cast<std::uint64_t>(i), readers);
      ASSERT_TRUE(read.ok()) << read.error().text();
      ASSERT_EQ(read->data_size, size_of(i)) << name << " " << i;
      // For example, sample 260 must read back as bytes that all equal 4.
      EXPECT_TRUE(std::all_of(read->data().begin(), read->data().end(),
                              [&](std::uint8_t b) { return b == static_cast<std::uint8_t>(i); }))
          << name << " " << i;
    }
  }
}

// Samples 0 and 2 have only key "k", but sample 1 adds "more". Sample 1 is the first failure;
// sample 2 and the later FailSource do not replace its text. Only sample 0 reaches disk_write,
// nothing is published, and source "b" is unaffected.
TEST_F(WriterPipeline, FirstFailureOfASourceIsReportedAndItsStagingRemoved) {
  ListWritePipeline pipeline(context_, 2);
  ASSERT_TRUE(pipeline.hand_off(begin(0, "a")).ok());
  ASSERT_TRUE(pipeline.hand_off(sample(0, 4, {{"k", std::int64_t{1}}})).ok());
  ASSERT_TRUE(pipeline.hand_off(sample(0, 4, {{"k", std::int64_t{1}}, {"more", std::int64_t{1}}})).ok());
  ASSERT_TRUE(pipeline.hand_off(sample(0, 4, {{"k", std::int64_t{1}}})).ok());  // dropped
  ASSERT_TRUE(pipeline.hand_off(FailSource{"Python error: ValueError: later"}).ok());
  ASSERT_TRUE(pipeline.hand_off(begin(1, "b")).ok());
  ASSERT_TRUE(pipeline.hand_off(sample(0, 4, {})).ok());
  ASSERT_TRUE(pipeline.hand_off(EndSource{}).ok());
  auto results = pipeline.finish();
  ASSERT_TRUE(results.ok());
  EXPECT_FALSE((*results)[0].success);
  EXPECT_EQ((*results)[0].detail, "metadata keys must be identical for every sample");
  EXPECT_TRUE((*results)[1].success);
  EXPECT_FALSE(fs::exists(base_ / "a"));
  EXPECT_FALSE(fs::exists(base_ / "tmp" / "a"));
  EXPECT_EQ(profiler_.stats("a", ProfileStage::disk_write)->calls, 1u);
  EXPECT_FALSE(profiler_.stats("a", ProfileStage::publish).has_value());
}

// A FailSource's text becomes the slot's detail verbatim. No EndSource is needed after it.
TEST_F(WriterPipeline, FailSourceAloneCarriesItsText) {
  ListWritePipeline pipeline(context_, 1);
  ASSERT_TRUE(pipeline.hand_off(begin(0, "a")).ok());
  ASSERT_TRUE(pipeline.hand_off(sample(0, 4, {})).ok());
  ASSERT_TRUE(pipeline.hand_off(FailSource{"Python error: ValueError: boom"}).ok());
  auto results = pipeline.finish();
  ASSERT_TRUE(results.ok());
  EXPECT_EQ((*results)[0].detail, "Python error: ValueError: boom");
  EXPECT_FALSE(fs::exists(base_ / "tmp" / "a"));
}

// A begin followed directly by an end counts as a failed source.
TEST_F(WriterPipeline, EmptySourceFailsAndLeavesNothing) {
  ListWritePipeline pipeline(context_, 1);
  ASSERT_TRUE(pipeline.hand_off(begin(0, "a")).ok());
  ASSERT_TRUE(pipeline.hand_off(EndSource{}).ok());
  auto results = pipeline.finish();
  ASSERT_TRUE(results.ok());
  EXPECT_EQ((*results)[0].detail, "cache source yielded no samples");
  EXPECT_FALSE(fs::exists(base_ / "tmp" / "a"));
}

// Each case runs on a fresh one-slot pipeline. Slot 5 is out of range for one slot, and with no
// events at all slot 0 is never filled. After a fault from a hand-off, the pipeline is abandoned
// instead of finished.
TEST_F(WriterPipeline, EventsOutOfPlaceArePipelineFaults) {
  // The fault surfaces from the hand-off that processes the event (events
  // need no worker, so nothing out before them means they are processed at
  // once) or else from finish().
  struct Case {
    const char* what;
    std::function<Status(ListWritePipeline&)> feed;
  };
  const std::vector<Case> cases = {
      {"sample without a source", [&](ListWritePipeline& p) { return p.hand_off(sample(0, 1, {})); }},
      {"end without a source", [&](ListWritePipeline& p) { return p.hand_off(EndSource{}); }},
      {"fail without a source", [&](ListWritePipeline& p) { return p.hand_off(FailSource{"x"}); }},
      {"slot out of range",
       [&](ListWritePipeline& p) {
         return p.hand_off(std::make_unique<ResultReady>(ResultReady{5, SourceResult::failed("x", "y")}));
       }},
      {"slot filled twice",
       [&](ListWritePipeline& p) -> Status {
         BRV_TRY(p.hand_off(std::make_unique<ResultReady>(ResultReady{0, SourceResult::failed("x", "y")})));
         return p.hand_off(std::make_unique<ResultReady>(ResultReady{0, SourceResult::failed("x", "y")}));
       }},
      {"second begin while one is open",
       [&](ListWritePipeline& p) -> Status {
         BRV_TRY(p.hand_off(begin(0, "a")));
         return p.hand_off(begin(0, "b"));
       }},
      {"empty slot at the end", [&](ListWritePipeline&) -> Status { return ok_status(); }},
  };
  for (const Case& c : cases) {
    ListWritePipeline pipeline(context_, 1);
    Status fed = c.feed(pipeline);
    if (fed.ok()) {
      auto results = pipeline.finish();
      ASSERT_FALSE(results.ok()) << c.what;
      EXPECT_EQ(results.error().kind(), ErrorKind::WorkerFailed) << c.what;
    } else {
      EXPECT_EQ(fed.error().kind(), ErrorKind::WorkerFailed) << c.what;
      pipeline.abandon();
    }
    // This holds even in the second-begin case, where "a" had been opened before the fault.
    EXPECT_FALSE(fs::exists(base_ / "tmp" / "a")) << c.what;
  }
}

// Source "a" was ended before abandon, so it is published. Source "b" was still open, so both its
// destination and its staging are gone.
TEST_F(WriterPipeline, AbandonWritesWhatWasHandedAndDropsTheOpenSource) {
  ListWritePipeline pipeline(context_, 2);
  ASSERT_TRUE(pipeline.hand_off(begin(0, "a")).ok());
  ASSERT_TRUE(pipeline.hand_off(sample(0, 4, {})).ok());
  ASSERT_TRUE(pipeline.hand_off(EndSource{}).ok());
  ASSERT_TRUE(pipeline.hand_off(begin(1, "b")).ok());
  ASSERT_TRUE(pipeline.hand_off(sample(0, 4, {})).ok());
  pipeline.abandon();
  EXPECT_TRUE(fs::exists(base_ / "a" / "manifest.json"));
  EXPECT_FALSE(fs::exists(base_ / "b"));
  EXPECT_FALSE(fs::exists(base_ / "tmp" / "b"));
}

// A staging directory that exists before the source begins fails that source with the path in the
// text, and it is removed.
TEST_F(WriterPipeline, StagingMetAtCreationIsRefusedAndRemoved) {
  fs::create_directories(base_ / "tmp" / "a");
  ListWritePipeline pipeline(context_, 1);
  ASSERT_TRUE(pipeline.hand_off(begin(0, "a")).ok());
  ASSERT_TRUE(pipeline.hand_off(sample(0, 4, {})).ok());
  ASSERT_TRUE(pipeline.hand_off(EndSource{}).ok());
  auto results = pipeline.finish();
  ASSERT_TRUE(results.ok());
  EXPECT_EQ((*results)[0].detail, "cache path already exists: " + (base_ / "tmp" / "a").string());
  EXPECT_FALSE(fs::exists(base_ / "tmp" / "a"));
}

TEST_F(WriterPipeline, SingleSourceCompletesOrAbandons) {
  // The first block checks completion with 100 three-byte samples. The second shows a metadata
  // mismatch surfacing from a hand-off and then an abandon.
  StagedDestination paths{base_ / "a", base_ / "tmp" / "a", {}};
  {
    auto write = SingleSourceWrite::create(context_, "a", StagedDestination{paths.destination, paths.staging, {}});
    ASSERT_TRUE(write.ok());
    (*write)->start();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE((*write)->hand_off(sample(i, 3, {{"i", std::int64_t{i}}})).ok());
    auto result = (*write)->complete();
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->detail, paths.destination.string());
    EXPECT_EQ(read_manifest_file(paths.destination)->sample_count, 100u);
  }
  StagedDestination other{base_ / "b", base_ / "tmp" / "b", {}};
  auto write = SingleSourceWrite::create(context_, "b", StagedDestination{other.destination, other.staging, {}});
  ASSERT_TRUE(write.ok());
  (*write)->start();
  // Small samples go in runs: the failure surfaces once the failing sample's
  // run has been taken back, a few runs later.
  Status failed = ok_status();
  // The loop stops at the first failed hand-off. The 1000 bound only caps attempts if no failure
  // ever surfaced.
  for (int i = 0; i < 1000 && failed.ok(); ++i) {
    SampleMetadata metadata{{"i", std::int64_t{i}}};
    // Sample 2 gains key "j", so its keys differ from sample 0's.
    if (i == 2) metadata.emplace("j", true);
    failed = (*write)->hand_off(sample(0, 3, std::move(metadata)));
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "metadata keys must be identical for every sample");
  // abandon returns a ModuleError with the same text as the error it was given, and removes both
  // staging and destination.
  ModuleError reported = (*write)->abandon(failed.error());
  EXPECT_EQ(reported.text(), failed.error().text());
  EXPECT_FALSE(fs::exists(other.staging));
  EXPECT_FALSE(fs::exists(other.destination));
}

}  // namespace
}  // namespace brivane
