// The read-ahead behind one batch iterator: each read job turns a run of
// consecutive plan positions into one finished Arrow record batch on a
// worker; the consumer takes the batches strictly in plan order.
//
// At most `limit` jobs are submitted ahead of the next batch to deliver, so
// the batches in flight and waiting in the reorder buffer are bounded in
// count, and, since the limit is cut to fit a byte budget at the caches'
// mean record size, in bytes too.
#pragma once

#include <arrow/record_batch.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dataset/batch_metadata.h"
#include "dataset/dataset_core.h"
#include "dataset/epoch_plan.h"
#include "dataset/shard_hints.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/reorder_buffer.h"
#include "runtime/worker_pool.h"

namespace brivane {

struct BatchSources {
  std::shared_ptr<WorkerPool> pool;
  CacheList caches;
  CacheOffsets cache_offsets;
  MetadataSchema schema;
  std::vector<std::size_t> fields;  // metadata columns, by schema position
  std::shared_ptr<StoredMetadata> stored;
  std::uint64_t num_workers = 1;
  std::uint64_t batch_size = 1;
  // Payload bytes in flight and waiting, at the mean record size.
  std::uint64_t byte_budget = 256u << 20;
};

// Batches submitted ahead of the consumer per worker, at most.
inline constexpr std::uint64_t kBatchesPerWorker = 4;

// How the read-ahead is cut: batches submitted ahead of the consumer at most.
std::uint64_t batch_read_ahead(const BatchSources& sources, std::uint64_t batches);

// What one read job sends back: its batch, or the error that ended it.
struct BatchOutcome {
  std::uint64_t number = 0;
  std::shared_ptr<arrow::RecordBatch> batch;
  std::optional<ModuleError> failure;
};

class BatchPipeline {
 public:
  // Plans `positions` items of `plan` (the whole plan, or its first ones) as
  // batches of sources.batch_size (the last may be short) and submits the
  // first reads. A refused submission is WorkerFailed.
  static Result<std::unique_ptr<BatchPipeline>> start(BatchSources sources, EpochPlan plan, std::uint64_t positions);
  // The same over a list of physical samples (random access).
  static Result<std::unique_ptr<BatchPipeline>> start(BatchSources sources,
                                                      std::shared_ptr<const std::vector<std::uint64_t>> physical);

  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;
  // Cancels outstanding reads without waiting for them.
  ~BatchPipeline();

  enum class Step { Batch, End, Pending };
  struct Next {
    Step step = Step::End;
    std::shared_ptr<arrow::RecordBatch> batch;
  };

  // The next batch in order; End once every batch was delivered; Pending when
  // it has not arrived within `wait`. A failure (the failing sample's error)
  // finishes the pipeline: later calls return End.
  Result<Next> next(std::chrono::nanoseconds wait);

  std::uint64_t batches() const { return batches_; }
  std::uint64_t delivered() const { return next_deliver_; }
  std::uint64_t read_ahead() const { return limit_; }
  // Batches read but not delivered yet, at most so far.
  std::uint64_t peak_waiting() const { return peak_waiting_; }

  struct Context {
    std::atomic<bool> cancelled{false};
    CacheList caches;
    CacheOffsets cache_offsets;
    MetadataSchema schema;
    std::vector<std::size_t> fields;
    std::shared_ptr<arrow::Schema> batch_schema;
    std::shared_ptr<StoredMetadata> stored;
    // Item j reads plan position j, or physical sample (*physical)[j].
    std::optional<EpochPlan> plan;
    std::shared_ptr<const std::vector<std::uint64_t>> physical;
    Sender<BatchOutcome> results;
  };

 private:
  BatchPipeline(BatchSources sources, std::shared_ptr<Context> context, std::uint64_t positions);
  static Result<std::unique_ptr<BatchPipeline>> launch(BatchSources sources, std::shared_ptr<Context> context,
                                                       std::uint64_t positions);
  Status refill();
  void finish();

  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<Context> context_;
  Receiver<BatchOutcome> results_;
  std::uint64_t positions_;
  std::uint64_t batch_size_;
  std::uint64_t batches_;
  std::uint64_t limit_;
  std::uint64_t next_submit_ = 0;
  std::uint64_t next_deliver_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t peak_waiting_ = 0;
  bool finished_ = false;
  ReorderBuffer<BatchOutcome> reorder_;
  std::unique_ptr<ShardHints> hints_;  // for caches whose shards are fetched
};

}  // namespace brivane
