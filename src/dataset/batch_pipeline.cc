/*
 * Runs batch reads on a worker pool and hands the finished Arrow record batches back to the
 * consumer in plan order. The two start overloads check their sources and build a shared Context
 * holding either an epoch plan or a list of physical samples. launch fills in the rest of the
 * Context, creates the result channel and submits the first jobs through refill. Each BatchReadJob
 * reads its positions with read_positions and sends back a BatchOutcome tagged with its batch
 * number. next receives these outcomes, parks them in the reorder buffer, delivers the one
 * numbered next_deliver_ and refills after each delivery. finish and the destructor cancel through
 * a flag in the shared Context, which jobs check before and after reading.
 */
#include "dataset/batch_pipeline.h"

#include <algorithm>
#include <new>
#include <utility>

#include "cache/shard_reader_cache.h"
#include "dataset/batch_columns.h"
#include "dataset/batch_read.h"
#include "runtime/job.h"

namespace brivane {
namespace {

using Context = BatchPipeline::Context;

// Fills one batch: plan positions first .. first + count - 1.
void read_positions(const Context& ctx, std::uint64_t first, std::uint64_t count, BatchOutcome& out) {
  // Reused by every batch read on the same worker, so a batch allocates only when it is larger
  // than any earlier one. It is cleared first because it still holds the previous batch's indices.
  // read_batch_rows sees it as a span, so it must not change until that call returns.
  thread_local std::vector<std::uint64_t> physical;
  physical.clear();
  physical.reserve(static_cast<std::size_t>(count));
  // With a physical list the slice is copied directly. refill keeps first + count within
  // positions_, which is the list's size. For example, batch 2 of size 32 copies entries 64..95.
  if (ctx.physical) {
    const auto begin = ctx.physical->begin() + static_cast<std::ptrdiff_t>(first);
    physical.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
  }
  // Runs only when a plan was given; each start overload sets either plan or physical, so only one
  // of the two fills `physical`.
  for (std::uint64_t k = 0; k < count && ctx.plan; ++k) {
    Result<std::uint64_t> p = ctx.plan->physical_index(first + k);
    // A failed plan lookup ends the batch with that error before any shard is read.
    if (!p.ok()) {
      out.failure = std::move(p).error();
      return;
    }
    physical.push_back(*p);
  }
  BatchColumns columns;
  Status status = read_batch_rows(*ctx.caches, *ctx.cache_offsets, physical, columns, this_thread_reader_cache());
  if (!status.ok()) {
    out.failure = std::move(status).error();
    return;
  }
  // The metadata rows are taken for the same cache and sample ids the payload rows recorded, so
  // both column sets line up row by row.
  Result<arrow::ArrayVector> metadata = gather_metadata(*ctx.stored, ctx.schema, *ctx.caches, ctx.fields,
                                                        columns.cache_ids(), columns.sample_ids());
  if (!metadata.ok()) {
    out.failure = std::move(metadata).error();
    return;
  }
  Result<std::shared_ptr<arrow::RecordBatch>> batch = columns.finish(ctx.batch_schema, std::move(metadata).value());
  if (!batch.ok()) {
    out.failure = std::move(batch).error();
    return;
  }
  // The batch is set only when every step succeeded; on any failure it stays null and `failure`
  // holds the error.
  out.batch = std::move(batch).value();
}

// Reads one batch on a worker and sends it back; a read that throws still
// reports, so the consumer never waits for a batch that cannot come.
struct BatchReadJob {
  // Shared ownership keeps the Context, and with it the results sender, alive while the job is
  // queued, even after the pipeline itself is destroyed.
  std::shared_ptr<const Context> context;
  // The batch index the consumer uses to put outcomes back in order.
  std::uint64_t number;
  std::uint64_t first;
  std::uint64_t count;

  void operator()() {
    const Context& ctx = *context;
    BatchOutcome out;
    out.number = number;
    // When the pipeline is already cancelled, the read is skipped but an outcome is still sent, so
    // each job sends exactly once.
    if (ctx.cancelled.load(std::memory_order_acquire)) {
      out.failure = ModuleError::worker_failed();
    } else {
      try {
        read_positions(ctx, first, count, out);
      } catch (const std::bad_alloc&) {
        out.failure = ModuleError::out_of_memory("out of memory while reading a batch");
      } catch (...) {
        out.failure = ModuleError::worker_failed();
      }
    }
    // A batch read for an iterator that is gone is dropped here.
    if (ctx.cancelled.load(std::memory_order_acquire)) out.batch.reset();
    // Every path reaches this send once, which matches the one in_flight_ increment in refill for
    // each submitted job.
    ctx.results.send(std::move(out));
  }
};

}  // namespace

// The mean record size is the total uncompressed shard bytes over the total samples. Example: 1000
// samples in 10,000,000 bytes give a mean of 10,000; at batch_size 256 a batch is 2,560,000 bytes.
// With 4 workers the start is min(16, batches); a budget of 20,000,000 cuts it to 7, because 8
// batches would take 20,480,000 bytes.
std::uint64_t batch_read_ahead(const BatchSources& sources, std::uint64_t batches) {
  std::uint64_t bytes = 0, samples = 0;
  if (sources.caches) {
    for (const auto& cache : *sources.caches) {
      samples += cache->sample_count();
      for (const ShardManifest& shard : cache->manifest.shards) bytes += shard.uncompressed_byte_len;
    }
  }
  // With no samples the mean falls back to 1, so the budget never divides by zero and hardly
  // limits anything.
  const std::uint64_t mean = samples == 0 ? 1 : std::max<std::uint64_t>(bytes / samples, 1);
  const std::uint64_t batch_bytes = mean * std::max<std::uint64_t>(sources.batch_size, 1);
  // Four per worker: with only the next batch queued, a worker that finished
  // while the consumer was busy with a batch went to sleep and had to be
  // woken (about a third more thread switches and 7% more time per epoch).
  std::uint64_t limit = std::min<std::uint64_t>(kBatchesPerWorker * std::max<std::uint64_t>(sources.num_workers, 1), batches);
  while (limit > 1 && limit * batch_bytes > sources.byte_budget) --limit;
  // Never below 1, even with zero batches or a budget smaller than one batch, so the channel and
  // the reorder buffer are never sized 0.
  return std::max<std::uint64_t>(limit, 1);
}

// batches_ is a ceiling division: 1000 positions at batch_size 256 give 3 full batches plus one of
// 232. The initializers depend on declaration order: batch_size_ before batches_, then limit_,
// then reorder_.
BatchPipeline::BatchPipeline(BatchSources sources, std::shared_ptr<Context> context, std::uint64_t positions)
    : pool_(std::move(sources.pool)),
      context_(std::move(context)),
      positions_(positions),
      batch_size_(std::max<std::uint64_t>(sources.batch_size, 1)),
      batches_(positions / batch_size_ + (positions % batch_size_ != 0 ? 1 : 0)),
      limit_(batch_read_ahead(sources, batches_)),
      reorder_(limit_ + 1) {
  // Hints are kept only when enabled, so refill does no hint work for caches that do not need it.
  auto hints = std::make_unique<ShardHints>(context_->caches, context_->cache_offsets);
  if (hints->enabled()) hints_ = std::move(hints);
}

// The destructor only raises the flag and does not wait. Queued jobs still hold the Context and
// skip their reads when they see the flag.
BatchPipeline::~BatchPipeline() { context_->cancelled.store(true, std::memory_order_release); }

Result<std::unique_ptr<BatchPipeline>> BatchPipeline::start(BatchSources sources, EpochPlan plan,
                                                            std::uint64_t positions) {
  // Every shared source must be present, because read_positions dereferences all four without
  // checking.
  if (!sources.pool || !sources.caches || !sources.cache_offsets || !sources.stored) return ModuleError::worker_failed();
  BRV_TRY(sources.pool->check_process());
  // Fewer positions than the plan holds reads only its first ones; more positions are refused.
  if (positions > plan.len()) return ModuleError::worker_failed();
  auto context = std::make_shared<Context>();
  context->plan.emplace(std::move(plan));
  return launch(std::move(sources), std::move(context), positions);
}

Result<std::unique_ptr<BatchPipeline>> BatchPipeline::start(BatchSources sources,
                                                            std::shared_ptr<const std::vector<std::uint64_t>> physical) {
  if (!sources.pool || !sources.caches || !sources.cache_offsets || !sources.stored || !physical) return ModuleError::worker_failed();
  BRV_TRY(sources.pool->check_process());
  auto context = std::make_shared<Context>();
  // Every entry of the list is one position, so the whole list is read in order.
  const std::uint64_t positions = physical->size();
  context->physical = std::move(physical);
  return launch(std::move(sources), std::move(context), positions);
}

Result<std::unique_ptr<BatchPipeline>> BatchPipeline::launch(BatchSources sources, std::shared_ptr<Context> context,
                                                             std::uint64_t positions) {
  // The Context is filled before construction because the constructor reads context_->caches and
  // cache_offsets for ShardHints.
  context->caches = sources.caches;
  context->cache_offsets = sources.cache_offsets;
  context->schema = sources.schema;
  context->fields = sources.fields;
  context->batch_schema = batch_schema(sources.schema, sources.fields);
  context->stored = sources.stored;
  std::unique_ptr<BatchPipeline> pipeline(new BatchPipeline(std::move(sources), context, positions));
  // refill keeps at most limit_ jobs outstanding, so a capacity of limit_ holds every outcome not
  // yet received. The sender must be in the Context before refill, since jobs send through it.
  auto [tx, rx] = make_channel<BatchOutcome>(static_cast<std::size_t>(pipeline->limit_));
  context->results = std::move(tx);
  pipeline->results_ = std::move(rx);
  // The jobs already submitted are cancelled before the error is returned.
  if (!pipeline->refill().ok()) {
    pipeline->finish();
    return ModuleError::worker_failed();
  }
  return pipeline;
}

Status BatchPipeline::refill() {
  // Submits until all batches are out or limit_ batches lie between delivery and submission. With
  // limit 4 and next_deliver_ 2, submission stops at next_submit_ 6. The count shortens only the
  // last batch: at first 768 of 1000 positions it is 232.
  while (next_submit_ < batches_ && next_submit_ - next_deliver_ < limit_) {
    const std::uint64_t first = next_submit_ * batch_size_;
    const std::uint64_t count = std::min(batch_size_, positions_ - first);
    Job job(BatchReadJob{context_, next_submit_, first, count});
    if (!pool_->submit(std::move(job)).ok()) return ModuleError::worker_failed();
    ++next_submit_;
    ++in_flight_;
  }
  if (hints_) {
    const Context& ctx = *context_;
    // The hints get the end of the submitted positions, the start of the undelivered ones, and a
    // way to map a position to its physical sample.
    hints_->advance(std::min(next_submit_ * batch_size_, positions_), next_deliver_ * batch_size_, positions_,
                    [&ctx](std::uint64_t j) -> Result<std::uint64_t> {
                      if (ctx.plan) return ctx.plan->physical_index(j);
                      // A position past the list is reported as a worker failure rather than read
                      // out of bounds.
                      if (!ctx.physical || j >= ctx.physical->size()) return ModuleError::worker_failed();
                      return (*ctx.physical)[j];
                    });
  }
  return ok_status();
}

// After finish, next returns End, and jobs not yet started skip their reads.
void BatchPipeline::finish() {
  finished_ = true;
  context_->cancelled.store(true, std::memory_order_release);
}

Result<BatchPipeline::Next> BatchPipeline::next(std::chrono::nanoseconds wait) {
  // End covers both a finished pipeline and one whose batches have all been delivered.
  if (finished_ || next_deliver_ >= batches_) return Next{};
  // In a forked child the reads in flight never come back.
  BRV_TRY(pool_->check_process());
  // Every error path goes through finish, so a call after a failure returns End.
  auto fail = [this](ModuleError error) -> Result<Next> {
    finish();
    return error;
  };
  for (;;) {
    // Holds the outcome for next_deliver_ once it has arrived. The counter advances before the
    // outcome is checked, so delivered() also counts a failed batch.
    if (std::optional<BatchOutcome> ready = reorder_.take_next()) {
      reorder_.advance();
      ++next_deliver_;
      if (ready->failure) return fail(std::move(*ready->failure));
      // A null batch with no failure comes from a job that saw cancellation after its read.
      if (!ready->batch) return fail(ModuleError::worker_failed());
      // Each delivery frees one read-ahead slot, which is filled again before the batch is
      // returned.
      if (!refill().ok()) return fail(ModuleError::worker_failed());
      return Next{Step::Batch, std::move(ready->batch)};
    }
    // The next batch is not held and nothing is outstanding, so no message can arrive and waiting
    // would never end.
    if (in_flight_ == 0) return fail(ModuleError::worker_failed());
    std::optional<BatchOutcome> message;
    // A zero or negative wait polls once instead of blocking.
    if (wait.count() <= 0) {
      message = results_.try_recv();
      if (!message) return Next{Step::Pending, nullptr};
    } else {
      // A short spin: batches come far apart, and while the workers keep
      // both cores busy a patient spin would only take CPU time from them.
      switch (results_.recv_for(wait, message, SpinPolicy::Short)) {
        case RecvStatus::Ok:
          break;
        case RecvStatus::Timeout:
          return Next{Step::Pending, nullptr};
        case RecvStatus::Disconnected:
          return fail(ModuleError::worker_failed());
      }
    }
    const std::uint64_t number = message->number;
    // Only numbers from next_deliver_ up to, but not including, next_submit_ belong to outstanding
    // jobs; any other number is treated as a failure.
    if (number >= next_submit_ || number < next_deliver_) return fail(ModuleError::worker_failed());
    --in_flight_;
    if (!reorder_.put(number, std::move(*message))) return fail(ModuleError::worker_failed());
    // peak_waiting() reports the largest number of received batches held back at once.
    peak_waiting_ = std::max(peak_waiting_, reorder_.held());
  }
}

}  // namespace brivane
