#include "cache/shard_output.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/file_io.h"
#include "cache/sha256.h"
#include "runtime/job.h"
#include "runtime/worker_pool.h"

namespace brivane {
namespace {

std::shared_ptr<WorkerPool> pool_of(std::uint64_t workers) {
  if (workers == 0) return nullptr;
  auto pool = WorkerPool::start(workers);
  EXPECT_TRUE(pool.ok());
  return pool.ok() ? std::move(pool).value() : nullptr;
}

SampleBytes bytes_from(const std::vector<std::uint8_t>& source, std::size_t from, std::size_t n) {
  SampleBytes bytes(n);
  if (n > 0) std::memcpy(bytes.writable(), source.data() + from, n);
  return bytes;
}

// Holds the pool's only worker until released, so that no output job can progress.
class BusyWorker {
 public:
  explicit BusyWorker(WorkerPool& pool) {
    EXPECT_TRUE(pool.submit(Job([flag = released_] {
                  while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                })).ok());
  }
  ~BusyWorker() { release(); }
  void release() { released_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

namespace fs = std::filesystem;

// A scratch directory of the running test.
class ScratchDir {
 public:
  ScratchDir()
      : path_(fs::temp_directory_path() /
              ("brivane_shard_output_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

BufferedFileWriter file_at(const fs::path& path) {
  auto file = BufferedFileWriter::create(path, 1);
  EXPECT_TRUE(file.ok()) << file.error().text();
  return std::move(file).value();
}

std::vector<std::uint8_t> contents(const fs::path& path) {
  auto bytes = read_whole_file(path);
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  return bytes.ok() ? std::move(bytes).value() : std::vector<std::uint8_t>{};
}

// Counts the bytes held elsewhere that were let go of.
struct HoldCount {
  std::atomic<int> taken{0};
  std::atomic<int> released{0};

  static void release(void* owner) noexcept { static_cast<HoldCount*>(owner)->released.fetch_add(1); }
  SampleBytes hold(const std::vector<std::uint8_t>& source, std::size_t from, std::size_t n) {
    taken.fetch_add(1);
    return SampleBytes(source.data() + from, n, BytesHold{&HoldCount::release, this});
  }
};

enum class As { Block, Owned, Held };

// Hands `n` bytes of `source` from `from` on as a block (they must fit one),
// as owned bytes or as bytes held in `source` itself.
Status hand_over(ShardOutput& output, const std::vector<std::uint8_t>& source, std::size_t from, std::size_t n,
                 As as, HoldCount* holds = nullptr) {
  if (as == As::Owned) return output.add(bytes_from(source, from, n));
  if (as == As::Held) return output.add(holds->hold(source, from, n));
  auto block = output.block();
  if (!block.ok()) return std::move(block).error();
  std::memcpy(block->get(), source.data() + from, n);
  return output.add_block(std::move(block).value(), n);
}

class ShardOutputTest : public ::testing::TestWithParam<std::uint64_t> {};

// Pieces of every kind and size, past the budget (so the writer waits), over
// shards of which one is empty: each file holds its shard's bytes in the
// order they were handed over, and each digest is that of the file.
TEST_P(ShardOutputTest, EachShardIsWrittenAndHashedInOnePass) {
  ScratchDir dir;
  std::mt19937 gen(7);
  std::vector<std::uint8_t> source(3 * kShardBlockSize);
  for (auto& b : source) b = static_cast<std::uint8_t>(gen());

  HoldCount holds;
  ShardOutput output(pool_of(GetParam()), nullptr);
  std::vector<std::vector<std::uint8_t>> expected_files;
  std::vector<std::string> expected;
  for (int shard = 0; shard < 4; ++shard) {
    ASSERT_TRUE(output.begin_shard(file_at(dir.path() / std::to_string(shard))).ok());
    std::vector<std::uint8_t> whole;
    const int pieces = shard == 2 ? 0 : 12;
    for (int i = 0; i < pieces; ++i) {
      const std::size_t from = gen() % kShardBlockSize;
      const As as = i % 3 == 0 ? As::Block : i % 3 == 1 ? As::Owned : As::Held;
      const std::size_t n = as == As::Block ? (i % 2 == 0 ? kShardBlockSize : gen() % kShardBlockSize)
                                            : (i % 4 == 1 ? 0 : gen() % (2 * kShardBlockSize));
      whole.insert(whole.end(), source.begin() + from, source.begin() + from + n);
      ASSERT_TRUE(hand_over(output, source, from, n, as, &holds).ok());
    }
    Sha256 digest;
    digest.update(whole.data(), whole.size());
    expected.push_back(digest.hex_digest());
    expected_files.push_back(std::move(whole));
    ASSERT_TRUE(output.end_shard().ok());
  }
  ASSERT_TRUE(output.settle_writes().ok());
  for (int shard = 0; shard < 4; ++shard) EXPECT_EQ(contents(dir.path() / std::to_string(shard)), expected_files[shard]);
  auto got = output.finish();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, expected);
  EXPECT_GT(output.take_work_time().count(), 0);
  EXPECT_EQ(output.take_work_time().count(), 0);
  // Everything held elsewhere was let go of, once, when written and hashed.
  EXPECT_GT(holds.taken.load(), 0);
  EXPECT_EQ(holds.released.load(), holds.taken.load());
}

// Bytes held elsewhere and still queued when the output is dropped are let
// go of then, each once.
TEST(ShardOutputHoldTest, DroppingTheOutputLetsGoOfWhatItHeld) {
  ScratchDir dir;
  std::vector<std::uint8_t> source(kShardBlockSize, 7);
  HoldCount holds;
  auto pool = pool_of(1);
  {
    BusyWorker busy(*pool);  // no job gets to run
    ShardOutput output(pool, nullptr);
    ASSERT_TRUE(output.begin_shard(file_at(dir.path() / "0")).ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(hand_over(output, source, 0, 100'000, As::Held, &holds).ok());
    EXPECT_EQ(holds.released.load(), 0);
  }
  EXPECT_EQ(holds.taken.load(), 3);
  EXPECT_EQ(holds.released.load(), 3);
}

// A write that fails (a device with no space) is reported by a later
// hand-over or by settle_writes, and again by finish; the shard before it is
// whole, and nothing after the failure is written.
TEST_P(ShardOutputTest, AFailedWriteIsReportedByTheNextCallsAndStopsTheWriting) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  std::vector<std::uint8_t> source(kShardBlockSize, 5);
  ShardOutput output(pool_of(GetParam()), nullptr);
  ASSERT_TRUE(output.begin_shard(file_at(dir.path() / "0")).ok());
  ASSERT_TRUE(hand_over(output, source, 0, source.size(), As::Block).ok());
  ASSERT_TRUE(output.end_shard().ok());
  auto full = BufferedFileWriter::create("/dev/full", 1);
  ASSERT_TRUE(full.ok()) << full.error().text();
  ASSERT_TRUE(output.begin_shard(std::move(full).value()).ok());
  Status added = ok_status();
  for (int i = 0; i < 16 && added.ok(); ++i) added = hand_over(output, source, 0, 1000, i % 2 == 0 ? As::Block : As::Owned);
  Status settled = output.settle_writes();
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(settled.error().kind(), ErrorKind::Io);
  EXPECT_NE(settled.error().text().find("No space left on device"), std::string::npos) << settled.error().text();
  if (!added.ok()) {
    EXPECT_EQ(added.error().text(), settled.error().text());
  }
  EXPECT_EQ(output.end_shard().error().text(), settled.error().text());
  auto finished = output.finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().text(), settled.error().text());
  EXPECT_EQ(contents(dir.path() / "0"), source);
}

INSTANTIATE_TEST_SUITE_P(Workers, ShardOutputTest, ::testing::Values(0, 1, 2));

// The writer's waits run the check every 100 ms while the jobs cannot
// progress, and end with the check's failure; the jobs left queued later
// find the output gone and end.
TEST(ShardOutputWaitTest, AStalledWaitEndsWithTheCheckFailure) {
  auto pool = pool_of(1);
  ASSERT_NE(pool, nullptr);
  std::vector<std::uint8_t> source(kShardBlockSize, 3);
  int checks = 0;
  {
    BusyWorker busy(*pool);
    ScratchDir dir;
    ShardOutput output(pool, [&checks]() -> Status {
      ++checks;
      if (checks < 2) return ok_status();
      return ModuleError::invalid_argument("interrupted");
    });
    Status added = output.begin_shard(file_at(dir.path() / "0"));
    for (int i = 0; i < 20 && added.ok(); ++i) added = output.add(bytes_from(source, 0, source.size()));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().payload(), "interrupted");
    EXPECT_EQ(checks, 2);
    EXPECT_GE(output.waited(), std::chrono::milliseconds(150));

    checks = 0;
    auto finished = output.finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().payload(), "interrupted");
  }
  // With the worker free again, the pool still runs jobs.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool->submit(Job([&ran] { ran = true; })).ok());
  for (int i = 0; i < 10000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

// A wait that ends normally takes as long as the jobs need, however long the
// queue in front of them: the check runs meanwhile and lets it go on.
TEST(ShardOutputWaitTest, AWaitBehindOtherJobsEndsOnceTheyAre) {
  auto pool = pool_of(1);
  ASSERT_NE(pool, nullptr);
  std::vector<std::uint8_t> source(kShardBlockSize, 9);
  Sha256 whole;
  std::atomic<int> checks{0};
  auto busy = std::make_unique<BusyWorker>(*pool);
  std::thread releaser([&] {
    while (checks.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    busy->release();
  });
  ScratchDir dir;
  ShardOutput output(pool, [&checks]() -> Status {
    ++checks;
    return ok_status();
  });
  ASSERT_TRUE(output.begin_shard(file_at(dir.path() / "0")).ok());
  for (int i = 0; i < 12; ++i) {
    whole.update(source.data(), source.size());
    ASSERT_TRUE(output.add(bytes_from(source, 0, source.size())).ok());
  }
  ASSERT_TRUE(output.end_shard().ok());
  auto finished = output.finish();
  releaser.join();
  ASSERT_TRUE(finished.ok()) << finished.error().text();
  EXPECT_EQ(*finished, std::vector<std::string>{whole.hex_digest()});
  EXPECT_GE(checks.load(), 1);
}

}  // namespace
}  // namespace brivane
