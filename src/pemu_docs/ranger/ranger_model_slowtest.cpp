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

// With markers too every seed settles within two exchanges: a marker keeps out the older entries under its key
// that it removes on arrival (before, 24 of these 500 seeds kept trading a marker and such an entry).
TEST(RangerModelSlow, WithMarkersConvergesWithinTwoExchanges) {
  size_t second = 0;
  for (uint64_t seed = 1; seed <= 500; ++seed) {
    auto r = testing::run_model(seed, true);
    EXPECT_TRUE(r.converged) << "seed " << seed << ": " << r.failure;
    EXPECT_LE(r.exchanges, 2u) << "seed " << seed;
    EXPECT_FALSE(r.bad_crossed) << "seed " << seed;
    EXPECT_LE(r.max_messages, r.message_bound) << "seed " << seed;
    second += r.needed_second;
  }
  RecordProperty("second_exchange_needed", static_cast<int>(second));
}

}  // namespace
}  // namespace pemu::docs::ranger
