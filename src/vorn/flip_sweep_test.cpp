// A sampled byte-flip sweep over a whole database file: every trial gives the right data or an error.
#include <gtest/gtest.h>

#include "vorn/testing/flip_sweep.hpp"

namespace vorn {
namespace {

TEST(FlipSweep, SampledFlipsGiveTheRightDataOrAnError) {
  const auto r = testing::run_flip_sweep(5, 977);
  EXPECT_GT(r.trials, 100u);
  EXPECT_GT(r.intact, 0u);        // flips in unused bytes change nothing
  EXPECT_GT(r.check_failed, 0u);  // flips in stored pages are found
  for (const auto& w : r.wrong) ADD_FAILURE() << w;
}

// Committed pages read from the file are checked against the checksums their parents record, so a flip inside a
// stored value is an error of the read itself.
TEST(FlipSweep, PlainReadsWithoutTheIntegrityCheckGiveTheRightDataOrAnError) {
  const auto r = testing::run_flip_sweep(3, 331, /*integrity_check=*/false);
  EXPECT_GT(r.trials, 300u);
  EXPECT_GT(r.intact, 0u);
  EXPECT_GT(r.read_failed, 0u);
  EXPECT_EQ(r.check_failed, 0u);
  for (const auto& w : r.wrong) ADD_FAILURE() << w;
}

}  // namespace
}  // namespace vorn
