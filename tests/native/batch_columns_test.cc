// The batch reader's column builder, metadata gather and pipeline: batches
// hold the samples per-sample reading yields, in plan order.
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "cache/read_sample.h"
#include "dataset/batch_columns.h"
#include "dataset/batch_memory.h"
#include "dataset/batch_metadata.h"
#include "dataset/batch_pipeline.h"
#include "dataset/batch_read.h"
#include "dataset/dataset_open.h"
#include "dataset/epoch_plan.h"
#include "dataset_test_caches.h"
#include "runtime/worker_pool.h"

namespace brivane {
namespace {

using testing_caches::sample_text;
using testing_caches::TempRoot;
using namespace std::chrono_literals;

// The field order fixes the indices choose_batch_fields returns: flag is 0, n is 1, x is 2, s is
// 3.
const MetadataSchema kSchema{{"flag", MetadataKind::Bool}, {"n", MetadataKind::Int},
                             {"x", MetadataKind::Float}, {"s", MetadataKind::String}};

// Chosen names map to schema indices in the order they are asked for: "s" then "n" gives {3, 1}. A
// null list chooses all four.
TEST(BatchColumnsTest, ChoosesFieldsByNameAndRefusesWhatIsNotThere) {
  const std::vector<std::string> names{"s", "n"};
  auto chosen = choose_batch_fields(kSchema, &names);
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(*chosen, (std::vector<std::size_t>{3, 1}));
  auto all = choose_batch_fields(kSchema, nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);

  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  const Case cases[] = {
      {{"nope"}, "unknown metadata column 'nope' (the schema has flag, n, x, s)"},
      {{"n", "n"}, "metadata column 'n' is asked for twice"},
  };
  for (const Case& c : cases) {
    auto refused = choose_batch_fields(kSchema, &c.names);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().text(), c.message);
  }
  // A metadata field named "data" fails when every field is chosen, but an empty list chooses none
  // and so passes.
  const MetadataSchema clash{{"data", MetadataKind::Int}};
  EXPECT_FALSE(choose_batch_fields(clash, nullptr).ok());
  const std::vector<std::string> none;
  EXPECT_TRUE(choose_batch_fields(clash, &none).ok());
}

TEST(BatchColumnsTest, PayloadsShareOneValuesBufferAndGrowAsNeeded) {
  BatchColumns columns;
  ASSERT_TRUE(columns.reserve(2, 4).ok());
  // The three payloads are 3, 0 and 30 bytes long. The empty one still gets a row, and the last is
  // meant to exceed the reserve.
  const std::string payloads[] = {"abc", "", "a longer payload than reserved"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto space = columns.payload_space(payloads[i].size());
    ASSERT_TRUE(space.ok());
    std::memcpy(*space, payloads[i].data(), payloads[i].size());
    // Cache id 1 and sample ids 10, 11 and 12, so row 2 of the sample_id column must read 12.
    ASSERT_TRUE(columns.add_row(1, 10 + i, payloads[i].size()).ok());
  }
  // With an empty metadata schema, the batch has only the three fixed columns.
  auto batch = columns.finish(batch_schema(MetadataSchema{}, {}), {});
  ASSERT_TRUE(batch.ok()) << batch.error().text();
  ASSERT_TRUE((*batch)->ValidateFull().ok());
  EXPECT_EQ((*batch)->num_rows(), 3);
  EXPECT_EQ((*batch)->schema()->ToString(), "data: binary not null\ncache_id: uint64 not null\nsample_id: uint64 not null");
  auto data = std::static_pointer_cast<arrow::BinaryArray>((*batch)->column(0));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(data->GetString(static_cast<std::int64_t>(i)), payloads[i]);
  auto ids = std::static_pointer_cast<arrow::UInt64Array>((*batch)->column(2));
  EXPECT_EQ(ids->Value(2), 12u);
  EXPECT_EQ(data->null_count(), 0);
}

TEST(BatchMemoryTest, LargeBuffersAreReusedAndSmallOnesPassThrough) {
  arrow::MemoryPool* pool = batch_memory_pool();
  pool->ReleaseUnused();
  std::uint8_t* large = nullptr;
  // 3*kRecycledMin+64 and 3*kRecycledMin+128 are expected to round to the same block size, so the
  // second request receives the freed block.
  ASSERT_TRUE(pool->Allocate(3 * kRecycledMin + 64, &large).ok());
  std::memset(large, 7, 3 * kRecycledMin + 64);
  pool->Free(large, 3 * kRecycledMin + 64);
  // A request of the same rounded size gets the same block back, unzeroed.
  std::uint8_t* again = nullptr;
  ASSERT_TRUE(pool->Allocate(3 * kRecycledMin + 128, &again).ok());
  EXPECT_EQ(again, large);
  // Growing within the block keeps it; growing past it moves the contents.
  ASSERT_TRUE(pool->Reallocate(3 * kRecycledMin + 128, 4 * kRecycledMin, &again).ok());
  EXPECT_EQ(again, large);
  ASSERT_TRUE(pool->Reallocate(4 * kRecycledMin, 6 * kRecycledMin, &again).ok());
  // Byte 3*kRecycledMin was set to 7 by the memset; it survives the move to a larger block.
  EXPECT_EQ(again[3 * kRecycledMin], 7);
  pool->Free(again, 6 * kRecycledMin);
  pool->ReleaseUnused();

  // What is kept stays bounded: blocks beyond the limit go back at once.
  std::vector<std::uint8_t*> blocks;
  // Eight blocks of 64*kRecycledMin are freed. The pool keeps only as many whole blocks as fit in
  // kRecycledKeep, and the rest return to Arrow's default pool at once. The drop in that pool's
  // bytes measures how many were returned.
  const std::int64_t block = 64 * kRecycledMin;
  for (int i = 0; i < 8; ++i) {
    blocks.push_back(nullptr);
    ASSERT_TRUE(pool->Allocate(block, &blocks.back()).ok());
  }
  const std::int64_t before = arrow::default_memory_pool()->bytes_allocated();
  for (std::uint8_t* b : blocks) pool->Free(b, block);
  EXPECT_EQ(before - arrow::default_memory_pool()->bytes_allocated(), 8 * block - kRecycledKeep / block * block);
  pool->ReleaseUnused();

  std::uint8_t* small = nullptr;
  // A small allocation is not recycled; it only has to allocate and free.
  ASSERT_TRUE(pool->Allocate(100, &small).ok());
  pool->Free(small, 100);
}

class BatchReadTest : public TempRoot {
 protected:
  // Writes one cache per entry of sizes (with that many samples), starts a two-worker pool and
  // opens the caches as one dataset.
  std::shared_ptr<DatasetCore> dataset(const std::vector<std::uint64_t>& sizes) {
    const std::vector<std::string> paths = write_caches(sizes);
    auto pool = WorkerPool::start(2);
    EXPECT_TRUE(pool.ok());
    auto core = open_dataset(*pool, 2, paths, DatasetSettings{});
    EXPECT_TRUE(core.ok()) << core.error().text();
    return *core;
  }

  static BatchSources sources(const DatasetCore& core, std::uint64_t batch_size) {
    BatchSources s;
    s.pool = core.pool;
    s.caches = core.caches;
    s.cache_offsets = core.cache_offsets;
    s.schema = core.schema;
    // Metadata fields 0 and 1 of the caches' schema appear as the columns i and name.
    s.fields = {0, 1};
    s.stored = std::make_shared<StoredMetadata>();
    s.num_workers = 2;
    s.batch_size = batch_size;
    return s;
  }

  // Every batch of the pipeline, in delivery order.
  static std::vector<std::shared_ptr<arrow::RecordBatch>> drain(BatchPipeline& pipeline) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> out;
    for (;;) {
      // Waits up to 100ms per step. Any step other than Batch or End is skipped and polled again,
      // and an error ends the drain.
      auto next = pipeline.next(100ms);
      EXPECT_TRUE(next.ok()) << next.error().text();
      if (!next.ok() || next->step == BatchPipeline::Step::End) return out;
      if (next->step == BatchPipeline::Step::Batch) out.push_back(next->batch);
    }
  }
};

TEST_F(BatchReadTest, BatchesHoldThePlansSamplesInOrderWithTheirMetadata) {
  // Caches of 3, 0 and 4 samples give global positions 0-2 in c0 and 3-6 in c2. Positions 5, 6, 0,
  // 1, 2, 3, 4, 5, 6 give c2/2, c2/3, c0/0, c0/1, c0/2, c2/0, c2/1, c2/2, c2/3. With batch size 3,
  // that is three batches.
  auto core = dataset({3, 0, 4});  // an empty cache between two others
  // A sequential walk from position 5 that wraps: 5, 6, 0, 1, ... over 7 samples.
  auto pipeline = BatchPipeline::start(sources(*core, 3), EpochPlan::sequential(5, 9, 7, nullptr), 9);
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().text();
  auto batches = drain(**pipeline);
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::string> texts;
  for (const auto& batch : batches) {
    ASSERT_TRUE(batch->ValidateFull().ok());
    EXPECT_EQ(batch->schema()->ToString(),
              "data: binary not null\ncache_id: uint64 not null\nsample_id: uint64 not null\n"
              "i: int64 not null\nname: string not null");
    auto data = std::static_pointer_cast<arrow::BinaryArray>(batch->column(0));
    auto cache_ids = std::static_pointer_cast<arrow::UInt64Array>(batch->column(1));
    auto sample_ids = std::static_pointer_cast<arrow::UInt64Array>(batch->column(2));
    auto is = std::static_pointer_cast<arrow::Int64Array>(batch->column(3));
    auto names = std::static_pointer_cast<arrow::StringArray>(batch->column(4));
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      // The test caches store each sample's id in metadata i and its cache's name in name, so both
      // can be checked against the id columns.
      const std::string name = "c" + std::to_string(cache_ids->Value(r));
      EXPECT_EQ(data->GetString(r), sample_text(name, sample_ids->Value(r)));
      EXPECT_EQ(static_cast<std::uint64_t>(is->Value(r)), sample_ids->Value(r));
      EXPECT_EQ(names->GetString(r), name);
      texts.push_back(data->GetString(r));
    }
  }
  const std::vector<std::string> expected{"c2/2", "c2/3", "c0/0", "c0/1", "c0/2", "c2/0", "c2/1", "c2/2", "c2/3"};
  EXPECT_EQ(texts, expected);
}

TEST_F(BatchReadTest, AFailingSampleFailsItsBatchWithPerSampleReadingsError) {
  auto core = dataset({8});
  const OpenedCache& cache = *(*core->caches)[0];
  // Sample 5 claims more metadata than its record holds.
  {
    FILE* f = std::fopen((cache.dir / "shards" / cache.manifest.shards[cache.index[5].shard_id].name).c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(cache.index[5].offset), SEEK_SET);
    const unsigned char bad[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::fwrite(bad, 1, 8, f);
    std::fclose(f);
  }
  // Reading sample 5 directly gives the error that the batch path must reproduce exactly.
  auto expected = read_sample(cache, 5, this_thread_reader_cache());
  ASSERT_FALSE(expected.ok());
  // With batch size 4 over 8 samples, batch one holds samples 0-3 and succeeds. Batch two holds
  // sample 5 and fails, and the pipeline then reports End.
  auto pipeline = BatchPipeline::start(sources(*core, 4), EpochPlan::sequential(0, 8, 8, nullptr), 8);
  ASSERT_TRUE(pipeline.ok());
  auto first = (*pipeline)->next(1s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->step, BatchPipeline::Step::Batch);
  auto second = (*pipeline)->next(1s);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), expected.error().kind());
  EXPECT_EQ(second.error().text(), expected.error().text());
  auto after = (*pipeline)->next(1s);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->step, BatchPipeline::Step::End);
}

TEST_F(BatchReadTest, ReadAheadIsBoundedInCountAndBytes) {
  auto core = dataset({50});
  BatchSources s = sources(*core, 5);
  // 50 samples in batches of 5 make 10 batches. Asking for 20 is capped at 2*kBatchesPerWorker for
  // two workers, while 3 and 1 are capped by the count given.
  EXPECT_EQ(batch_read_ahead(s, 20), 2 * kBatchesPerWorker);  // two workers
  EXPECT_EQ(batch_read_ahead(s, 3), 3u);
  EXPECT_EQ(batch_read_ahead(s, 1), 1u);
  s.byte_budget = 1;  // less than one batch: one at a time
  EXPECT_EQ(batch_read_ahead(s, 10), 1u);
  auto pipeline = BatchPipeline::start(sources(*core, 5), EpochPlan::sequential(0, 50, 50, nullptr), 50);
  ASSERT_TRUE(pipeline.ok());
  // The sleep gives the workers time to fill the read-ahead. The peak number of waiting batches
  // must still stay within read_ahead().
  std::this_thread::sleep_for(50ms);  // let the workers run ahead
  auto batches = drain(**pipeline);
  EXPECT_EQ(batches.size(), 10u);
  EXPECT_LE((*pipeline)->peak_waiting(), (*pipeline)->read_ahead());
}

}  // namespace
}  // namespace brivane
