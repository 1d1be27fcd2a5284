/*
 * Turns the sampling counters into an EpochPlan and moves them on, so each epoch continues where
 * the last one stopped. The population is the installed table's row count, or the total physical
 * count when no table is installed. plan_epoch picks sequential planning, which advances the
 * cursor, or shuffled planning, which advances the draw offset. install_active_table resets both
 * counters.
 */
#include "dataset/sampling_state.h"

#include <limits>
#include <span>
#include <string>
#include <utility>

namespace brivane {

std::uint64_t active_population(const SamplingState& state, std::uint64_t total_physical) {
  if (!state.override_table) return total_physical;
  // An installed table without rows counts as an empty population, which the planners reject.
  return state.override_table->rows ? state.override_table->rows->size() : 0;
}

Status set_sampling_counters(SamplingState& state, std::uint64_t total_physical, std::uint64_t sequential_cursor,
                             std::uint64_t draw_offset) {
  const std::uint64_t population = active_population(state, total_physical);
  // A population of zero rejects every cursor. The draw offset is stored unchecked.
  if (sequential_cursor >= population) {
    return ModuleError::invalid_argument("sequential cursor " + std::to_string(sequential_cursor) +
                                         " is outside the active population of " + std::to_string(population));
  }
  state.sequential_cursor = sequential_cursor;
  state.draw_offset = draw_offset;
  return ok_status();
}

SamplingState initial_sampling_state(std::uint64_t total_physical) {
  SamplingState state;
  state.epoch_len = total_physical;
  return state;
}

namespace {

Result<EpochPlan> plan_sequential(SamplingState& state, std::uint64_t total_physical) {
  const ActiveTableOverride* table = state.override_table ? &*state.override_table : nullptr;
  const std::uint64_t population = active_population(state, total_physical);
  if (population == 0) return ModuleError::invalid_argument("cannot iterate an empty active population");

  const std::uint64_t start = state.sequential_cursor;
  // The next cursor is (start + epoch_len) mod population, computed without forming start +
  // epoch_len. For example, population 10, epoch_len 23 and start 8 give step 3, and since 8 is
  // not below 7 the cursor becomes 8 + 3 - 10 = 1.
  const std::uint64_t step = state.epoch_len % population;
  state.sequential_cursor = start < population - step ? start + step : start + step - population;
  return EpochPlan::sequential(start, state.epoch_len, population, table ? table->rows : nullptr);
}

Result<EpochPlan> plan_shuffled(SamplingState& state, std::uint64_t seed, std::uint64_t total_physical) {
  const std::uint64_t start = state.draw_offset;
  const std::uint64_t count = state.epoch_len;
  // The draws cover stream indices [start, start + count), so their end must fit in u64.
  if (count > std::numeric_limits<std::uint64_t>::max() - start) {
    return ModuleError::invalid_argument("shuffled draw offset overflowed u64");
  }
  // The offset moves even if the population below turns out unusable.
  state.draw_offset = start + count;

  if (state.without_replacement) {
    const std::uint64_t population = active_population(state, total_physical);
    if (population == 0) return ModuleError::invalid_argument("cannot sample from an empty population");
    const PhysicalRows rows = state.override_table ? state.override_table->rows : nullptr;
    // Without replacement, the stream indices are walked through keyed permutations, and each
    // consecutive run of population indices visits every row once.
    return EpochPlan::permuted(PermutationWalk{seed, start, count, population}, rows);
  }

  if (!state.override_table) {
    if (total_physical == 0) return ModuleError::invalid_argument("cannot sample from an empty population");
    // With no table, draws with replacement are uniform over all physical samples and map through
    // no row table.
    return EpochPlan::shuffled(DrawSampler::uniform(seed, start, count, total_physical), nullptr);
  }

  const ActiveTableOverride& table = *state.override_table;
  std::span<const double> weights;
  if (table.weights) weights = *table.weights;
  BRV_ASSIGN_OR_RETURN(WeightedIndex index, WeightedIndex::build(weights));
  const std::uint64_t rows = table.rows ? table.rows->size() : 0;
  // Each weight must pair with exactly one table row.
  if (rows != index.size()) return ModuleError::internal_fault("active table rows and weights differ in length");
  return EpochPlan::shuffled(DrawSampler::weighted(seed, start, count, std::move(index)), table.rows);
}

}  // namespace

Result<EpochPlan> plan_epoch(SamplingState& state, bool shuffle, std::uint64_t seed, std::uint64_t total_physical) {
  return shuffle ? plan_shuffled(state, seed, total_physical) : plan_sequential(state, total_physical);
}

Status set_epoch_len(SamplingState& state, std::uint64_t epoch_len) {
  if (epoch_len == 0) return ModuleError::invalid_argument("epoch_len must be at least 1");
  state.epoch_len = epoch_len;
  return ok_status();
}

void install_active_table(SamplingState& state, ActiveTableOverride table) {
  state.override_table = std::move(table);
  // Bumping the generation marks state planned under the previous table.
  ++state.table_generation;
  state.sequential_cursor = 0;
  state.draw_offset = 0;
}

}  // namespace brivane
