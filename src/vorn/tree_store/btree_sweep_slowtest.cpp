// Long byte-flip sweep: every single-bit flip, zeroing and inversion of every byte of many valid pages, and
// random pages with a plausible header; run under the sanitizers.
#include <gtest/gtest.h>

#include "vorn/testing/btree_fixtures.hpp"
#include "vorn/testing/btree_sweep.hpp"
#include "vorn/tree_store/btree_branch_builder.hpp"

namespace vorn::tree_store {
namespace {

using testing::Buf;

// Damages valid pages byte by byte, or makes up random ones, and requires that reading them gives
// either a valid page or a corruption error, tallied in SweepCounts. The first two tests build
// leaves and branches over several widths and pass them to flip_sweep; the third skips the sweep
// and hands random bytes straight to the disk-like readers. Fixed seeds make a failing run
// repeatable.
const std::vector<uint32_t> kPatterns{0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xFF, 0x100};

TEST(ByteFlipSweepSlow, EveryFlipOfManyLeaves) {
  std::mt19937_64 rng(99);
  struct Case {
    Width k, v;
  };
  testing::SweepCounts total;
  for (auto c : {Case{std::nullopt, std::nullopt}, Case{std::nullopt, 8}, Case{8, std::nullopt}, Case{8, 8},
                 Case{std::nullopt, 0}, Case{0, std::nullopt}}) {
    for (int round = 0; round < 20; ++round) {
      // Zero-width keys are all equal, so such a leaf can hold just one distinct key; the other
      // leaves get 1 to 12 pairs.
      size_t count = c.k && *c.k == 0 ? 1 : 1 + rng() % 12;
      auto pairs = testing::random_pairs(rng, count, c.k, c.v, 10);
      const uint64_t used = testing::leaf_used(pairs, c.k, c.v);
      Buf page = testing::leaf_image(pairs, c.k, c.v, used + rng() % 16);
      auto counts = testing::flip_sweep(page, true, c.k, c.v, page.size(), kPatterns);
      EXPECT_EQ(counts.wrong_error, 0u);
      total.pages += counts.pages;
      total.valid += counts.valid;
      total.corrupted += counts.corrupted;
    }
  }
  // A page that came out neither valid nor corrupted would leave the sum short.
  EXPECT_EQ(total.pages, total.valid + total.corrupted);
}

TEST(ByteFlipSweepSlow, EveryFlipOfManyBranches) {
  std::mt19937_64 rng(7);
  for (Width k : {Width{}, Width{8}, Width{3}}) {
    for (int round = 0; round < 20; ++round) {
      uint64_t nkeys = 1 + rng() % 5;
      std::vector<Buf> keys;
      uint64_t key_bytes = 0;
      for (uint64_t i = 0; i < nkeys; ++i) {
        keys.emplace_back(k ? *k : rng() % 7, uint8_t('a' + i));
        key_bytes += keys.back().size();
      }
      Buf page(branch_needed_size(nkeys, key_bytes, k) + rng() % 16, 0);
      {
        RawBranchBuilder raw(page, k, nkeys, {PageNumber{0, 1, 0}, rng()});
        for (uint64_t i = 0; i < nkeys; ++i) raw.write_nth_key(keys[i], {PageNumber{0, uint32_t(2 + i), 0}, rng()}, i);
      }
      auto counts = testing::flip_sweep(page, false, k, std::nullopt, page.size(), kPatterns);
      EXPECT_EQ(counts.wrong_error, 0u);
    }
  }
}

TEST(ByteFlipSweepSlow, RandomPagesWithPlausibleHeaders) {
  std::mt19937_64 rng(3);
  testing::SweepCounts counts;
  for (int i = 0; i < 600000; ++i) {
    Buf page(4 + rng() % 120);
    for (auto& b : page) b = uint8_t(rng());
    // The low bits of i choose the combination: bit 0 the page type, bit 1 a variable key, bit 2 a
    // variable value, so eight rounds in a row cover them all.
    page[0] = uint8_t(1 + (i & 1));
    // A random 16-bit count would rarely fit a page of at most 123 bytes, so it is kept to 0 to
    // 11.
    page[2] = uint8_t(rng() % 12);
    page[3] = 0;
    // Offsets drawn small enough to land near the page now and then.
    for (size_t at = 4; at + 4 <= page.size(); at += 4)
      if (rng() % 2) store_u32(page.data() + at, uint32_t(rng() % (page.size() + 8)));
    Width k = (i & 2) ? Width{} : Width{rng() % 9};
    Width v = (i & 4) ? Width{} : Width{rng() % 9};
    if (page[0] == 1) testing::read_leaf_like_disk(page, k, v, counts);
    else testing::read_branch_like_disk(page, k, counts);
  }
  EXPECT_EQ(counts.wrong_error, 0u);
  // Both outcomes must occur, or the random pages would exercise one path only.
  EXPECT_GT(counts.valid, 0u);
  EXPECT_GT(counts.corrupted, 0u);
}

}  // namespace
}  // namespace vorn::tree_store
