// Byte-flip sweeps over every byte of every committed page: bulk removal from both ends and the multimap walk
// and verification report damage as Corrupted, never crash.
#include <gtest/gtest.h>

#include "vorn/testing/btree_bulk_sweep.hpp"

namespace vorn::tree_store {
namespace {

TEST(BulkRemovalSweep, EveryByteOfEveryCommittedPage) {
  auto counts = testing::bulk_removal_flip_sweep(1);
  EXPECT_EQ(counts.wrong, "");
  EXPECT_GT(counts.corrupted, counts.trials / 20);
  EXPECT_GT(counts.clean, 0u);
}

TEST(MultimapSweep, EveryByteOfEveryCommittedPage) {
  auto counts = testing::multimap_flip_sweep(1);
  EXPECT_EQ(counts.wrong, "");
  EXPECT_GT(counts.corrupted, 0u);
}

}  // namespace
}  // namespace vorn::tree_store
