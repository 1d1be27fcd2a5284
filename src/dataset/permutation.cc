#include "dataset/permutation.h"

#include <algorithm>
#include <bit>

#include "dataset/chacha8.h"
#include "dataset/draw_sampler.h"

namespace brivane {
namespace {

// Separates the permutation keystreams from those of the draws with
// replacement for the same seed.
constexpr std::uint64_t kPermutationDomain = 0x7065726d75746521ULL;  // "permute!"

// SplitMix64's finaliser: a full-avalanche 64-bit mix.
std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

KeyedPermutation::KeyedPermutation(std::uint64_t n, const Keys& keys) : n_(n), keys_(keys) {
  // Half width h >= 1 with 4^h >= n, so the walk's domain is below 4n.
  const int bits = n <= 1 ? 0 : std::bit_width(n - 1);
  half_bits_ = std::max(1, (bits + 1) / 2);
  half_mask_ = half_bits_ == 32 ? 0xffffffffULL : (std::uint64_t{1} << half_bits_) - 1;
}

std::uint64_t KeyedPermutation::encrypt(std::uint64_t x) const {
  std::uint64_t left = x >> half_bits_;
  std::uint64_t right = x & half_mask_;
  for (const std::uint64_t key : keys_) {
    const std::uint64_t next = left ^ (mix64(right ^ key) & half_mask_);
    left = right;
    right = next;
  }
  return (left << half_bits_) | right;
}

std::uint64_t KeyedPermutation::operator()(std::uint64_t i) const {
  // Following the cycle from i must come back below n (at i itself at the
  // latest); with a domain under 4n that takes fewer than four steps on average.
  std::uint64_t x = encrypt(i);
  while (x >= n_) x = encrypt(x);
  return x;
}

KeyedPermutation stream_permutation(std::uint64_t seed, std::uint64_t round, std::uint64_t population) {
  ChaCha8Stream stream(draw_stream_seed(seed ^ kPermutationDomain, round));
  KeyedPermutation::Keys keys;
  for (auto& key : keys) key = stream.next_u64();
  return KeyedPermutation(population, keys);
}

std::uint64_t permuted_position(std::uint64_t seed, std::uint64_t k, std::uint64_t population) {
  return stream_permutation(seed, k / population, population)(k % population);
}

}  // namespace brivane
