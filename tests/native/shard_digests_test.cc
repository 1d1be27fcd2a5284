#include "cache/shard_digests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
  if (n > 0) std::memcpy(bytes.data(), source.data() + from, n);
  return bytes;
}

// Holds the pool's only worker until released, so that hashing cannot progress.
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

class ShardDigestsTest : public ::testing::TestWithParam<std::uint64_t> {};

// Pieces of every kind and size, past the budget (so the writer waits), over
// shards of which one is empty: each digest is that of its shard's bytes in
// the order they were handed over.
TEST_P(ShardDigestsTest, EachDigestIsOnePassOverItsShard) {
  std::mt19937 gen(7);
  std::vector<std::uint8_t> source(3 * kShardBlockSize);
  for (auto& b : source) b = static_cast<std::uint8_t>(gen());

  ShardDigests digests(pool_of(GetParam()), nullptr);
  std::vector<std::string> expected;
  for (int shard = 0; shard < 4; ++shard) {
    Sha256 whole;
    const int pieces = shard == 2 ? 0 : 12;
    for (int i = 0; i < pieces; ++i) {
      const std::size_t from = gen() % kShardBlockSize;
      if (i % 3 == 0) {
        auto block = digests.block();
        ASSERT_TRUE(block.ok());
        const std::size_t n = i % 2 == 0 ? kShardBlockSize : gen() % kShardBlockSize;
        std::memcpy(block->get(), source.data() + from, n);
        whole.update(source.data() + from, n);
        ASSERT_TRUE(digests.add_block(std::move(block).value(), n).ok());
      } else {
        const std::size_t n = i % 4 == 1 ? 0 : gen() % (2 * kShardBlockSize);
        whole.update(source.data() + from, n);
        ASSERT_TRUE(digests.add(bytes_from(source, from, n)).ok());
      }
    }
    expected.push_back(whole.hex_digest());
    ASSERT_TRUE(digests.end_shard().ok());
  }
  auto got = digests.finish();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, expected);
  EXPECT_GT(digests.take_hash_time().count(), 0);
  EXPECT_EQ(digests.take_hash_time().count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Workers, ShardDigestsTest, ::testing::Values(0, 1, 2));

// The writer's waits run the check every 100 ms while the hashing cannot
// progress, and end with the check's failure; the job left queued later
// finds the digests gone and ends.
TEST(ShardDigestsWaitTest, AStalledWaitEndsWithTheCheckFailure) {
  auto pool = pool_of(1);
  ASSERT_NE(pool, nullptr);
  std::vector<std::uint8_t> source(kShardBlockSize, 3);
  int checks = 0;
  {
    BusyWorker busy(*pool);
    ShardDigests digests(pool, [&checks]() -> Status {
      ++checks;
      if (checks < 2) return ok_status();
      return ModuleError::invalid_argument("interrupted");
    });
    Status added = ok_status();
    for (int i = 0; i < 20 && added.ok(); ++i) added = digests.add(bytes_from(source, 0, source.size()));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().payload(), "interrupted");
    EXPECT_EQ(checks, 2);
    EXPECT_GE(digests.waited(), std::chrono::milliseconds(150));

    checks = 0;
    auto finished = digests.finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().payload(), "interrupted");
  }
  // With the worker free again, the pool still runs jobs.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool->submit(Job([&ran] { ran = true; })).ok());
  for (int i = 0; i < 10000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

// A wait that ends normally takes as long as the hashing needs, however
// long the queue in front of it: the check runs meanwhile and lets it go on.
TEST(ShardDigestsWaitTest, AWaitBehindOtherJobsEndsOnceTheyAre) {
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
  ShardDigests digests(pool, [&checks]() -> Status {
    ++checks;
    return ok_status();
  });
  for (int i = 0; i < 12; ++i) {
    whole.update(source.data(), source.size());
    ASSERT_TRUE(digests.add(bytes_from(source, 0, source.size())).ok());
  }
  ASSERT_TRUE(digests.end_shard().ok());
  auto finished = digests.finish();
  releaser.join();
  ASSERT_TRUE(finished.ok()) << finished.error().text();
  EXPECT_EQ(*finished, std::vector<std::string>{whole.hex_digest()});
  EXPECT_GE(checks.load(), 1);
}

}  // namespace
}  // namespace brivane
