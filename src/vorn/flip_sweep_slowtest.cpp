// A fuller byte-flip sweep over a whole database file: every trial gives the right data or an error. The sweep
// flips every 61st byte; each test takes every fourth of those offsets, so that the four spread over the test
// machine's cores and together cover every one.
#include <gtest/gtest.h>

#include "vorn/testing/flip_sweep.hpp"

namespace vorn {
namespace {

constexpr uint64_t kStride = 61;
constexpr uint64_t kShards = 4;

class FlipSweepSlow : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FlipSweepSlow, DenseFlipsGiveTheRightDataOrAnError) {
  const auto r = testing::run_flip_sweep(GetParam() * kStride, kStride * kShards);
  EXPECT_GT(r.trials, 1000u / kShards);
  for (const auto& w : r.wrong) ADD_FAILURE() << w;
}

TEST_P(FlipSweepSlow, DenseFlipsWithoutTheIntegrityCheckGiveTheRightDataOrAnError) {
  const auto r = testing::run_flip_sweep(1 + GetParam() * kStride, kStride * kShards, /*integrity_check=*/false);
  EXPECT_GT(r.trials, 1000u / kShards);
  for (const auto& w : r.wrong) ADD_FAILURE() << w;
}

INSTANTIATE_TEST_SUITE_P(Shards, FlipSweepSlow, ::testing::Range<uint64_t>(0, kShards));

}  // namespace
}  // namespace vorn
