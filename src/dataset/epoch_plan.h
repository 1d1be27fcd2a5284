// Which physical sample each position of one epoch reads. A plan is a
// snapshot made by iter(); later changes to the dataset never reach it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "dataset/active_table.h"
#include "dataset/draw_sampler.h"
#include "dataset/permutation.h"
#include "runtime/error.h"

namespace brivane {

// A cyclic walk over the population from `start`, `count` positions long.
struct SequentialWalk {
  std::uint64_t start;
  std::uint64_t count;
  std::uint64_t population;
};

// Positions first, first + 1, ... of the endless without-replacement stream
// (permuted_position), `count` of them.
struct PermutationWalk {
  std::uint64_t seed;
  std::uint64_t first;
  std::uint64_t count;
  std::uint64_t population;
};

// A selection of an epoch's positions, read in this order: item j reads
// epoch position (first + (t / run) * stride + t mod run) mod epoch length,
// with t = skip + j. Runs of `run` consecutive positions, `stride` apart,
// wrapping around the epoch: how one reader takes its share of an epoch
// dealt out in batches, or the rest of an epoch resumed part-way.
struct PositionPattern {
  std::uint64_t skip = 0;
  std::uint64_t first = 0;
  std::uint64_t run = 1;  // >= 1
  std::uint64_t stride = 0;
  std::uint64_t count = 0;
};

class EpochPlan {
 public:
  // Without `rows` a population position is the physical index itself.
  static EpochPlan sequential(std::uint64_t start, std::uint64_t count, std::uint64_t population, PhysicalRows rows);
  static EpochPlan shuffled(DrawSampler sampler, PhysicalRows rows);
  static EpochPlan permuted(PermutationWalk walk, PhysicalRows rows);

  // Narrows the plan to the positions `pattern` selects (once, before any
  // position is read). A zero run, or a selection of a plan with no
  // positions, is InvalidArgument.
  Status select(const PositionPattern& pattern);

  // Number of positions the epoch yields.
  std::uint64_t len() const;
  // Positions of the whole epoch, before any selection.
  std::uint64_t epoch_len() const;
  const SequentialWalk* walk() const { return std::get_if<SequentialWalk>(&order_); }
  const DrawSampler* sampler() const { return std::get_if<DrawSampler>(&order_); }
  const PermutationWalk* permutation() const { return std::get_if<PermutationWalk>(&order_); }
  const std::optional<PositionPattern>& pattern() const { return pattern_; }
  const PhysicalRows& rows() const { return rows_; }

  // Physical index read at position j. A position past the epoch or one that
  // maps outside the population is a broken pipeline: WorkerFailed.
  Result<std::uint64_t> physical_index(std::uint64_t j) const;
  // The same for positions 0, 1, 2, ... in turn.
  Result<std::uint64_t> next_physical();
  std::uint64_t next_position() const { return next_; }

 private:
  using Order = std::variant<SequentialWalk, DrawSampler, PermutationWalk>;
  EpochPlan(Order order, PhysicalRows rows) : order_(std::move(order)), rows_(std::move(rows)) {}

  // The epoch position item j reads.
  std::uint64_t epoch_position(std::uint64_t j) const;
  // Physical index of epoch position u (< epoch_len()); `round_cache`, when
  // given, keeps the permutation of the last round between calls.
  Result<std::uint64_t> physical_at(std::uint64_t u, std::optional<std::pair<std::uint64_t, KeyedPermutation>>* round_cache) const;
  Result<std::uint64_t> resolve(std::uint64_t position, std::uint64_t population) const;

  Order order_;
  PhysicalRows rows_;
  std::optional<PositionPattern> pattern_;
  std::uint64_t next_ = 0;
  // next_physical's permutation of the current round: consecutive positions
  // share one, so its keys are computed once per round instead of per position.
  std::optional<std::pair<std::uint64_t, KeyedPermutation>> round_cache_;
};

}  // namespace brivane
