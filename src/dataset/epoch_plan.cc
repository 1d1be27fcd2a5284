/*
 * Maps an epoch's positions to physical sample indices for three orders: a cyclic sequential walk,
 * a draw sampler, and a stream of keyed permutations. An optional pattern stored by select first
 * turns item numbers into epoch positions. physical_at then maps each epoch position to a
 * population position according to the order, and resolve maps that position through the active
 * rows when there are any. next_physical walks the items in turn and keeps the current round's
 * permutation between calls.
 */
#include "dataset/epoch_plan.h"

#include <utility>

namespace brivane {

namespace {

// (start + (j mod P)) mod P without overflowing.
std::uint64_t cyclic_position(const SequentialWalk& walk, std::uint64_t j) {
  // Comparing start with P - step avoids ever forming start + step when it would reach P. For
  // example, start 7, P 10 and j 25 give step 5; 7 < 5 is false, so the result is 7 + 5 - 10 = 2.
  const std::uint64_t step = j % walk.population;
  return walk.start < walk.population - step ? walk.start + step : walk.start + step - walk.population;
}

}  // namespace

EpochPlan EpochPlan::sequential(std::uint64_t start, std::uint64_t count, std::uint64_t population,
                                PhysicalRows rows) {
  return EpochPlan(SequentialWalk{start, count, population}, std::move(rows));
}

EpochPlan EpochPlan::shuffled(DrawSampler sampler, PhysicalRows rows) {
  return EpochPlan(std::move(sampler), std::move(rows));
}

EpochPlan EpochPlan::permuted(PermutationWalk walk, PhysicalRows rows) { return EpochPlan(walk, std::move(rows)); }

Status EpochPlan::select(const PositionPattern& pattern) {
  if (pattern.run == 0) return ModuleError::invalid_argument("a position pattern's run must be at least 1");
  // A pattern with count 0 is accepted even on an empty epoch, because it will never be asked for
  // a position.
  if (pattern.count > 0 && epoch_len() == 0) return ModuleError::invalid_argument("cannot select from an empty epoch");
  pattern_ = pattern;
  return ok_status();
}

std::uint64_t EpochPlan::epoch_len() const {
  if (const auto* w = walk()) return w->count;
  if (const auto* p = permutation()) return p->count;
  return sampler()->count();
}

std::uint64_t EpochPlan::len() const { return pattern_ ? pattern_->count : epoch_len(); }

std::uint64_t EpochPlan::epoch_position(std::uint64_t j) const {
  if (!pattern_) return j;
  using u128 = unsigned __int128;
  const PositionPattern& p = *pattern_;
  const u128 t = static_cast<u128>(p.skip) + j;
  const u128 at = p.first + (t / p.run) * p.stride + t % p.run;
  return static_cast<std::uint64_t>(at % epoch_len());
}

Result<std::uint64_t> EpochPlan::resolve(std::uint64_t position, std::uint64_t population) const {
  // Without rows, the population position is the physical index itself.
  if (position >= population) return ModuleError::worker_failed();
  if (!rows_) return position;
  if (position >= rows_->size()) return ModuleError::worker_failed();
  return (*rows_)[position];
}

Result<std::uint64_t> EpochPlan::physical_at(
    std::uint64_t u, std::optional<std::pair<std::uint64_t, KeyedPermutation>>* round_cache) const {
  if (u >= epoch_len()) return ModuleError::worker_failed();
  if (const auto* w = walk()) {
    if (w->population == 0) return ModuleError::worker_failed();
    return resolve(cyclic_position(*w, u), w->population);
  }
  if (const auto* p = permutation()) {
    // This guard keeps first + u from overflowing.
    if (p->population == 0 || u > ~std::uint64_t{0} - p->first) return ModuleError::worker_failed();
    const std::uint64_t k = p->first + u;
    // Position k falls in round k / P at offset k mod P. For example, P 10, first 25 and u 7 give
    // k 32, round 3 and offset 2.
    const std::uint64_t round = k / p->population;
    if (round_cache == nullptr) return resolve(permuted_position(p->seed, k, p->population), p->population);
    // The cached permutation is rebuilt only when the round changes.
    if (!*round_cache || (*round_cache)->first != round) {
      round_cache->emplace(round, stream_permutation(p->seed, round, p->population));
    }
    return resolve((*round_cache)->second(k % p->population), p->population);
  }
  const DrawSampler& s = *sampler();
  return resolve(s.position_at(u), s.population());
}

Result<std::uint64_t> EpochPlan::physical_index(std::uint64_t j) const {
  if (j >= len()) return ModuleError::worker_failed();
  return physical_at(epoch_position(j), nullptr);
}

Result<std::uint64_t> EpochPlan::next_physical() {
  if (next_ >= len()) return ModuleError::worker_failed();
  auto physical = physical_at(epoch_position(next_), &round_cache_);
  // next_ advances whether or not the lookup succeeded, so a failed position is not read again.
  ++next_;
  return physical;
}

}  // namespace brivane
