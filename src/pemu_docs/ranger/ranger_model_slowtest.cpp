// The seeded model of reconciliation over thousands of seeds.
#include <gtest/gtest.h>

#include "pemu_docs/testing/ranger_model.hpp"

namespace pemu::docs::ranger {
namespace {

TEST(RangerModelSlow, ConvergesWithinTwoExchanges) {
  size_t second = 0;
  for (uint64_t seed = 1000; seed < 4000; ++seed) {
    auto r = testing::run_model(seed, false);
    ASSERT_TRUE(r.converged) << "seed " << seed << ": " << r.failure;
    EXPECT_LE(r.exchanges, 2u) << "seed " << seed;
    EXPECT_FALSE(r.bad_crossed) << "seed " << seed;
    EXPECT_LE(r.max_messages, r.message_bound) << "seed " << seed;
    second += r.needed_second;
  }
  RecordProperty("second_exchange_needed", static_cast<int>(second));
}

// With markers, seeds where a marker meets an older entry under its key keep trading them; everything else
// holds: no error, no badly signed entry crossing, each exchange within the bound.
TEST(RangerModelSlow, WithMarkersNothingBadCrosses) {
  size_t unsettled = 0;
  for (uint64_t seed = 1; seed <= 500; ++seed) {
    auto r = testing::run_model(seed, true);
    EXPECT_TRUE(r.converged || r.failure.find("exchange") == std::string::npos) << "seed " << seed << ": " << r.failure;
    EXPECT_FALSE(r.bad_crossed) << "seed " << seed;
    EXPECT_LE(r.max_messages, r.message_bound) << "seed " << seed;
    unsettled += !r.converged;
  }
  RecordProperty("unsettled_with_markers", static_cast<int>(unsettled));
}

}  // namespace
}  // namespace pemu::docs::ranger
