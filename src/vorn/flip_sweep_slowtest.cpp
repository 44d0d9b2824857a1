// A fuller byte-flip sweep over a whole database file: every trial gives the right data or an error.
#include <gtest/gtest.h>

#include "vorn/testing/flip_sweep.hpp"

namespace vorn {
namespace {

TEST(FlipSweepSlow, DenseFlipsGiveTheRightDataOrAnError) {
  const auto r = testing::run_flip_sweep(0, 61);
  EXPECT_GT(r.trials, 1000u);
  for (const auto& w : r.wrong) ADD_FAILURE() << w;
}

TEST(FlipSweepSlow, DenseFlipsWithoutTheIntegrityCheckGiveTheRightDataOrAnError) {
  const auto r = testing::run_flip_sweep(1, 61, /*integrity_check=*/false);
  EXPECT_GT(r.trials, 1000u);
  for (const auto& w : r.wrong) ADD_FAILURE() << w;
}

}  // namespace
}  // namespace vorn
