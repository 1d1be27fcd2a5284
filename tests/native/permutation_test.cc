// Epochs without replacement and position patterns: each row once per
// epoch, any position computable on its own, and plans narrowed to the
// positions one reader takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "dataset/active_table.h"
#include "dataset/epoch_plan.h"
#include "dataset/permutation.h"
#include "dataset/sampling_state.h"

namespace brivane {
namespace {

using Positions = std::vector<std::uint64_t>;

// Asks for exactly len() positions and stops at the first failed draw, which the EXPECT records,
// so no error value is ever read.
Positions drain(EpochPlan& plan) {
  Positions out;
  for (std::uint64_t j = 0; j < plan.len(); ++j) {
    auto p = plan.next_physical();
    EXPECT_TRUE(p.ok());
    if (!p.ok()) break;
    out.push_back(*p);
  }
  return out;
}

// Every listed row gets weight 1.0. Duplicates are kept, so a row listed twice counts as two
// entries.
ActiveTableOverride table_of(std::vector<std::uint64_t> rows) {
  std::vector<double> weights(rows.size(), 1.0);
  return {std::make_shared<const std::vector<std::uint64_t>>(std::move(rows)),
          std::make_shared<const std::vector<double>>(std::move(weights)), std::make_shared<const std::string>("ipc")};
}

class PermutationSizes : public ::testing::TestWithParam<std::uint64_t> {};

// For seeds 9 and several rounds, all n outputs are below n and none repeats, which together make
// a bijection on 0..n-1.
TEST_P(PermutationSizes, EveryRoundVisitsEachPositionOnce) {
  const std::uint64_t n = GetParam();
  for (const std::uint64_t round : {0u, 1u, 77u}) {
    const KeyedPermutation perm = stream_permutation(9, round, n);
    std::vector<bool> seen(n, false);
    std::uint64_t fixed_points = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t p = perm(i);
      ASSERT_LT(p, n) << "n " << n << " i " << i;
      ASSERT_FALSE(seen[p]) << "n " << n << " round " << round << ": position " << p << " twice";
      seen[p] = true;
      fixed_points += p == i;
    }
    // A shuffle, not the identity (tiny populations may come out in order).
    if (n >= 1000) EXPECT_LT(fixed_points, n / 100) << n;
  }
}

// The sizes cover the smallest populations and 2^20 + 1, one past a power of two.
INSTANTIATE_TEST_SUITE_P(Sizes, PermutationSizes,
                         ::testing::Values(1u, 2u, 3u, 1000u, (std::uint64_t{1} << 20) + 1));

TEST(Permutation, RoundsAndSeedsGiveDifferentOrders) {
  auto order = [](std::uint64_t seed, std::uint64_t round) {
    Positions out;
    for (std::uint64_t i = 0; i < 100; ++i) out.push_back(stream_permutation(seed, round, 100)(i));
    return out;
  };
  // The order changes with the round or the seed, and the same pair gives the same order again.
  EXPECT_NE(order(1, 0), order(1, 1));
  EXPECT_NE(order(1, 0), order(2, 0));
  EXPECT_EQ(order(1, 5), order(1, 5));
}

TEST(Permutation, HugePopulationsMapInsideTheirRange) {
  // These sizes sit near the top of the 64-bit range. The first, middle and last inputs must map
  // below n, and inputs 0 and 1 must differ.
  for (const std::uint64_t n : {~std::uint64_t{0}, (std::uint64_t{1} << 63) + 3, std::uint64_t{1} << 62}) {
    const KeyedPermutation perm = stream_permutation(3, 0, n);
    for (const std::uint64_t i : {std::uint64_t{0}, n / 2, n - 1}) EXPECT_LT(perm(i), n);
    EXPECT_NE(perm(0), perm(1));
  }
}

TEST(PlanEpoch, PermutedEpochsWalkTheActiveRowsOncePerEpoch) {
  auto state = initial_sampling_state(10);
  state.without_replacement = true;
  // Without replacement each table entry is drawn once per epoch, so row 3 comes out twice and the
  // sorted epoch is 3, 3, 7, 9.
  install_active_table(state, table_of({7, 3, 3, 9}));  // row 3 listed twice
  ASSERT_TRUE(set_epoch_len(state, 4).ok());
  for (int epoch = 0; epoch < 3; ++epoch) {
    auto plan = plan_epoch(state, true, 5, 10);
    ASSERT_TRUE(plan.ok());
    ASSERT_NE(plan->permutation(), nullptr);
    Positions got = drain(*plan);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Positions{3, 3, 7, 9})) << epoch;
  }
  // Three epochs of four draws each advance draw_offset to 12.
  EXPECT_EQ(state.draw_offset, 12u);
}

TEST(PlanEpoch, PermutedEpochLongerThanThePopulationStartsAFreshRound) {
  auto state = initial_sampling_state(6);
  state.without_replacement = true;
  // An epoch of 9 over 6 rows: the first 6 positions form one full round over 0..5, and the last 3
  // come from the next round.
  ASSERT_TRUE(set_epoch_len(state, 9).ok());
  auto plan = plan_epoch(state, true, 1, 6);
  ASSERT_TRUE(plan.ok());
  const Positions got = drain(*plan);
  Positions first(got.begin(), got.begin() + 6);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (Positions{0, 1, 2, 3, 4, 5}));
  // Positions are addressable: the same answers out of order.
  for (std::uint64_t j = 9; j-- > 0;) EXPECT_EQ(plan->physical_index(j).value(), got[j]);
}

TEST(PlanEpoch, PatternsSelectRunsOfTheEpochWrappingAround) {
  struct Case {
    PositionPattern pattern;
    Positions expected;  // epoch positions of a sequential walk over 0..9
  } cases[] = {
      {{3, 0, 1, 1, 7}, {3, 4, 5, 6, 7, 8, 9}},                  // the rest of an epoch from position 3
      {{0, 2, 2, 6, 5}, {2, 3, 8, 9, 4}},                        // runs of 2, 6 apart, wrapping past 10
      {{1, 2, 2, 6, 3}, {3, 8, 9}},                              // the same, first item skipped
      {{0, 9, 3, 0, 3}, {9, 0, 1}},                              // one run wrapping to the start
      {{0, 0, 1, 1, 0}, {}},
  };
  // Each case gets a fresh sequential plan over 0..9, so physical positions equal epoch positions
  // and the expected lists read directly.
  for (const auto& c : cases) {
    auto state = initial_sampling_state(10);
    auto plan = plan_epoch(state, false, 0, 10);
    ASSERT_TRUE(plan.ok());
    ASSERT_TRUE(plan->select(c.pattern).ok());
    EXPECT_EQ(plan->len(), c.expected.size());
    EXPECT_EQ(drain(*plan), c.expected);
    // After select, len() shrinks to the selected count and addressing one past it fails.
    EXPECT_FALSE(plan->physical_index(c.expected.size()).ok());
  }
}

TEST(PlanEpoch, PatternsReadTheSameDrawsAsTheWholeEpoch) {
  for (const bool without_replacement : {false, true}) {
    auto whole_state = initial_sampling_state(50);
    whole_state.without_replacement = without_replacement;
    auto whole = plan_epoch(whole_state, true, 11, 50);
    ASSERT_TRUE(whole.ok());
    const Positions all = drain(*whole);

    auto state = initial_sampling_state(50);
    state.without_replacement = without_replacement;
    auto part = plan_epoch(state, true, 11, 50);
    ASSERT_TRUE(part.ok());
    // The part must equal slices of the whole epoch, in both replacement modes, so selecting
    // re-addresses existing draws instead of drawing anew.
    ASSERT_TRUE(part->select({0, 45, 5, 10, 10}).ok());  // positions 45..49, then 5..9
    Positions expected(all.begin() + 45, all.end());
    expected.insert(expected.end(), all.begin() + 5, all.begin() + 10);
    EXPECT_EQ(drain(*part), expected);
  }
}

TEST(PlanEpoch, ZeroRunIsRefused) {
  auto state = initial_sampling_state(10);
  auto plan = plan_epoch(state, false, 0, 10);
  ASSERT_TRUE(plan.ok());
  // The third field is the run length in the cases above; a run of zero is refused.
  EXPECT_FALSE(plan->select({0, 0, 0, 1, 3}).ok());
}

TEST(SamplingCounters, SetCountersChecksTheCursorAgainstTheActivePopulation) {
  auto state = initial_sampling_state(10);
  // Cursor 9 fits a population of 10 and is accepted along with the draw offset.
  ASSERT_TRUE(set_sampling_counters(state, 10, 9, 123).ok());
  EXPECT_EQ(state.sequential_cursor, 9u);
  EXPECT_EQ(state.draw_offset, 123u);
  install_active_table(state, table_of({1, 2}));
  EXPECT_EQ(state.table_generation, 1u);
  // Installing a two-row table bumped the generation to 1. Cursor 2 is now outside the population
  // and is refused, and the cursor reads 0 afterwards, not 2.
  auto refused = set_sampling_counters(state, 10, 2, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "sequential cursor 2 is outside the active population of 2");
  EXPECT_EQ(state.sequential_cursor, 0u);
}

}  // namespace
}  // namespace brivane
