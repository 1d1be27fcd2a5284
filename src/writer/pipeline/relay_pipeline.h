// The hand-off machinery of the write pipeline: items go to the worker pool as
// relay jobs, come back on the relay channel in any order, and leave through a
// reorder buffer in exactly the order they were handed over. An item with no
// work for a worker, handed over when nothing is out, is processed at once
// instead. Everything here runs on the calling thread except the relay jobs
// themselves.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/job.h"
#include "runtime/reorder_buffer.h"
#include "runtime/worker_pool.h"

namespace brivane {

// Runs the interpreter's pending signal handlers; a failure ends the wait.
using SignalCheck = std::function<Status()>;

inline constexpr std::chrono::nanoseconds kSignalCheckInterval = std::chrono::milliseconds(100);

template <class Item>
struct Relayed {
  std::uint64_t seq;
  Item item;
};

// The job that carries one item to a worker and back. On the way it does the
// item's own work that needs nothing from the other items (an item type says
// what with a `prepare_on_worker(Item&)` found by argument-dependent lookup).
// It touches no file and no Python object; if the pipeline is gone the item
// is dropped.
template <class Item, bool kPrompt = true>
struct RelayJob {
  // Prompt: the calling thread hands over the next item within microseconds,
  // so the worker waits for it patiently rather than fall asleep in between.
  // Not for a large item: the calling thread then takes a while to write it,
  // and a worker spinning meanwhile would only take a core from the worker
  // that hashes the shard bytes.
  static constexpr bool kFollowedPromptly = kPrompt;

  Sender<Relayed<Item>> relay;
  std::uint64_t seq;
  Item item;

  void operator()() {
    if constexpr (requires { prepare_on_worker(item); }) prepare_on_worker(item);
    (void)relay.send(Relayed<Item>{seq, std::move(item)});
  }
};

// Whether an item has work for a worker; an item type without a
// `needs_worker(const Item&)` always goes the worker's way.
template <class Item>
bool item_needs_worker(const Item& item) {
  if constexpr (requires { needs_worker(item); }) {
    return needs_worker(item);
  } else {
    return true;
  }
}

template <class Item>
class RelayPipeline {
 public:
  // `overflow_message` names the numbering that ran out.
  RelayPipeline(std::shared_ptr<WorkerPool> pool, std::uint64_t limit, SignalCheck check_signals,
                std::string overflow_message)
      : pool_(std::move(pool)),
        limit_(std::max<std::uint64_t>(limit, 1)),
        check_signals_(std::move(check_signals)),
        overflow_message_(std::move(overflow_message)),
        reorder_(limit_) {
    auto [tx, rx] = make_channel<Relayed<Item>>(static_cast<std::size_t>(limit_));
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_flight() const { return in_flight_; }
  bool reorder_empty() const { return reorder_.empty(); }

  // Hands `item` to a relay job under `seq`. When the limit is reached, one
  // item is taken back (and whatever is then in order processed) first.
  // `prompt` says whether the next item will follow within microseconds.
  template <class Process>
  Status hand_off(std::uint64_t seq, Item&& item, Process& process, bool prompt = true) {
    // An item with no work for a worker, and nothing out before it, is in
    // order already: the round trip would only cost wake-ups.
    if (in_flight_ == 0 && !item_needs_worker(item)) {
      return put_and_process(Relayed<Item>{seq, std::move(item)}, process);
    }
    if (in_flight_ >= limit_) BRV_TRY(take_in_one(process));
    Status submitted = prompt ? pool_->submit(Job(RelayJob<Item, true>{*tx_, seq, std::move(item)}))
                              : pool_->submit(Job(RelayJob<Item, false>{*tx_, seq, std::move(item)}));
    if (!submitted.ok()) return ModuleError::worker_failed();
    ++in_flight_;
    return ok_status();
  }

  // Waits for one relayed item, buffers it and processes every item that is
  // now in order. A failure of `process` stops the processing and is returned.
  template <class Process>
  Status take_in_one(Process& process) {
    // Nothing out means nothing can arrive: waiting would never end.
    if (in_flight_ == 0) return ModuleError::worker_failed();
    std::optional<Relayed<Item>> got;
    for (;;) {
      // Nothing to do meanwhile, and a running worker sends the item back
      // within a microsecond: wait patiently.
      RecvStatus status = rx_->recv_for(kSignalCheckInterval, got, SpinPolicy::Patient);
      if (status == RecvStatus::Ok) break;
      if (status == RecvStatus::Disconnected) return ModuleError::worker_failed();
      if (check_signals_) BRV_TRY(check_signals_());
    }
    --in_flight_;
    return put_and_process(std::move(*got), process);
  }

  // Takes in, without waiting, every item that is back already, processing
  // whatever is then in order: items written soon after they were made are
  // still in the cache.
  template <class Process>
  Status take_in_ready(Process& process) {
    while (in_flight_ > 0) {
      std::optional<Relayed<Item>> got = rx_->try_recv();
      if (!got) break;
      --in_flight_;
      BRV_TRY(put_and_process(std::move(*got), process));
    }
    return ok_status();
  }

  template <class Process>
  Status drain(Process& process) {
    while (in_flight_ > 0) BRV_TRY(take_in_one(process));
    return ok_status();
  }

 private:
  template <class Process>
  Status put_and_process(Relayed<Item>&& got, Process& process) {
    if (!reorder_.put(got.seq, std::move(got.item))) return ModuleError::worker_failed();
    while (std::optional<Item> next = reorder_.take_next()) {
      Status processed = process(std::move(*next));
      const bool advanced = reorder_.advance();
      BRV_TRY(processed);
      if (!advanced) return ModuleError::invalid_argument(overflow_message_);
    }
    return ok_status();
  }

  std::shared_ptr<WorkerPool> pool_;
  std::uint64_t limit_;
  SignalCheck check_signals_;
  std::string overflow_message_;
  std::optional<Sender<Relayed<Item>>> tx_;
  std::optional<Receiver<Relayed<Item>>> rx_;
  std::uint64_t in_flight_ = 0;
  ReorderBuffer<Item> reorder_;
};

}  // namespace brivane
