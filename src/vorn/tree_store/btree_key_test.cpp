// Fixed-width key comparison agrees with bytewise order for every width class (whole words, tails, mixed).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "vorn/tree_store/btree_key.hpp"

namespace vorn::tree_store {
namespace {

template <size_t N>
void expect_fixed_matches_bytewise() {
  std::mt19937_64 rng(N);
  // Pairs that differ in one byte at every position, in both directions, plus equal pairs and random pairs.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> cases;
  for (size_t at = 0; at < N; ++at) {
    std::vector<uint8_t> a(N), b(N);
    for (size_t i = 0; i < N; ++i) a[i] = b[i] = static_cast<uint8_t>(rng());
    a[at] = 0x7F;
    b[at] = 0x80;  // differs in the top bit: catches a signed or byte-swapped comparison
    cases.emplace_back(a, b);
    cases.emplace_back(b, a);
    cases.emplace_back(a, a);
  }
  for (int r = 0; r < 200; ++r) {
    std::vector<uint8_t> a(N), b(N);
    for (auto& x : a) x = static_cast<uint8_t>(rng() & 3);
    for (auto& x : b) x = static_cast<uint8_t>(rng() & 3);
    cases.emplace_back(a, b);
  }
  for (const auto& [a, b] : cases) {
    const int c = N ? std::memcmp(a.data(), b.data(), N) : 0;
    const std::strong_ordering want = c < 0 ? std::strong_ordering::less
                                      : c > 0 ? std::strong_ordering::greater
                                              : std::strong_ordering::equal;
    EXPECT_EQ(keys::FixedBytes<N>::compare(Bytes(a), Bytes(b)), want) << "width " << N;
    EXPECT_EQ(keys::FixedBytes<N>::compare(Bytes(a), Bytes(b)), compare_bytes(Bytes(a), Bytes(b))) << "width " << N;
  }
}

TEST(FixedBytesCompare, AgreesWithBytewiseOrder) {
  expect_fixed_matches_bytewise<1>();
  expect_fixed_matches_bytewise<3>();
  expect_fixed_matches_bytewise<8>();
  expect_fixed_matches_bytewise<13>();
  expect_fixed_matches_bytewise<16>();
  expect_fixed_matches_bytewise<24>();
}

TEST(FixedBytesCompare, OtherLengthsFallBackToBytewise) {
  const std::vector<uint8_t> shorter{1, 2, 3}, longer{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(keys::FixedBytes<8>::compare(Bytes(shorter), Bytes(longer)), std::strong_ordering::less);
  EXPECT_EQ(keys::FixedBytes<8>::compare(Bytes(longer), Bytes(shorter)), std::strong_ordering::greater);
}

}  // namespace
}  // namespace vorn::tree_store
