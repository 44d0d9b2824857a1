// Damaged pages read as valid or as corruption, never out of bounds: one flip pattern over small pages.
#include <gtest/gtest.h>

#include "vorn/testing/btree_fixtures.hpp"
#include "vorn/testing/btree_sweep.hpp"
#include "vorn/tree_store/btree_branch_builder.hpp"

namespace vorn::tree_store {
namespace {

using testing::Buf;
using testing::bytes_of;

TEST(ByteFlipSweep, LeavesAndBranchesOfEveryWidth) {
  std::mt19937_64 rng(5);
  struct Case {
    Width k, v;
  };
  for (auto c : {Case{std::nullopt, std::nullopt}, Case{std::nullopt, 8}, Case{8, std::nullopt}, Case{8, 8}}) {
    auto pairs = testing::random_pairs(rng, 5, c.k, c.v, 6);
    Buf page = testing::leaf_image(pairs, c.k, c.v, 160);
    const uint64_t used = testing::leaf_used(pairs, c.k, c.v);
    auto counts = testing::flip_sweep(page, true, c.k, c.v, used + 4, {0xFF});
    EXPECT_EQ(counts.wrong_error, 0u);
    EXPECT_GT(counts.corrupted, 0u);
    EXPECT_GT(counts.valid, 0u);  // flips inside keys and values leave a readable page
  }
  for (Width k : {Width{}, Width{8}}) {
    Buf page(160, 0);
    std::vector<Buf> keys = k ? std::vector<Buf>{testing::u64_key(5), testing::u64_key(9)}
                              : std::vector<Buf>{bytes_of("abc"), bytes_of("de")};
    {
      RawBranchBuilder raw(page, k, 2, {PageNumber{0, 1, 0}, 1});
      for (uint64_t i = 0; i < 2; ++i) raw.write_nth_key(keys[i], {PageNumber{0, uint32_t(2 + i), 0}, 2 + i}, i);
    }
    auto counts = testing::flip_sweep(page, false, k, std::nullopt, 100, {0xFF});
    EXPECT_EQ(counts.wrong_error, 0u);
    EXPECT_GT(counts.corrupted, 0u);
    EXPECT_GT(counts.valid, 0u);
  }
}

}  // namespace
}  // namespace vorn::tree_store
