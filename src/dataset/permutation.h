// Shuffling without replacement in O(1) memory: a keyed bijection over
// [0, n) that maps any position on its own, so an epoch can start anywhere
// and be split between readers without materialising an order.
#pragma once

#include <array>
#include <cstdint>

namespace brivane {

// A balanced Feistel network over the smallest power of four >= n, walked
// in cycles until it lands below n. Every position of [0, n) maps to a
// distinct position of [0, n); a call costs a few dozen multiplications.
class KeyedPermutation {
 public:
  static constexpr int kRounds = 6;
  using Keys = std::array<std::uint64_t, kRounds>;

  // n >= 1.
  KeyedPermutation(std::uint64_t n, const Keys& keys);

  std::uint64_t size() const { return n_; }
  // The image of i (< n).
  std::uint64_t operator()(std::uint64_t i) const;

 private:
  std::uint64_t encrypt(std::uint64_t x) const;

  std::uint64_t n_;
  int half_bits_;
  std::uint64_t half_mask_;
  Keys keys_;
};

// The permutation used for round `round` of an endless stream: rounds
// 0, 1, 2, ... each visit the whole population once, in a fresh order keyed
// by (seed, round) through the same keystream as the shuffled draws.
KeyedPermutation stream_permutation(std::uint64_t seed, std::uint64_t round, std::uint64_t population);

// Population position of stream index k: round k / P, slot k mod P.
std::uint64_t permuted_position(std::uint64_t seed, std::uint64_t k, std::uint64_t population);

}  // namespace brivane
