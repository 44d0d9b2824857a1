// Tests of the random source and of the test sources that replace it.
#include "base/random.hpp"

#include <gtest/gtest.h>

#include "base/testing/random_sources.hpp"

namespace base::random {
namespace {

TEST(Random, FillsAndDiffers) {
  auto a = array<32>();
  auto b = array<32>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::vector<uint8_t> big(1 << 20);
  ASSERT_TRUE(fill(big));
  EXPECT_LT(std::count(big.begin(), big.end(), 0), 8000);  // about 4096 expected
  ASSERT_TRUE(fill(std::span<uint8_t>()));
}

TEST(Random, FailingSourceGivesAnErrorValue) {
  testing::ScopedFailing failing;
  std::array<uint8_t, 8> out{};
  auto r = fill(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RandomError::Unavailable);
  EXPECT_EQ(r.error().to_string(), "random source unavailable: injected failure");
  auto a = array<4>();
  ASSERT_FALSE(a);
}

TEST(Random, ScopedSourcesNestAndRestore) {
  std::array<uint8_t, 16> first{}, second{}, again{};
  {
    testing::ScopedDeterministic det(7);
    ASSERT_TRUE(fill(first));
    {
      testing::ScopedFailing failing;
      EXPECT_FALSE(fill(second));
    }
    ASSERT_TRUE(fill(second));  // the deterministic source is back
  }
  {
    testing::ScopedDeterministic det(7);
    ASSERT_TRUE(fill(again));
  }
  EXPECT_EQ(first, again);
  EXPECT_NE(first, second);
  EXPECT_TRUE(fill(again));  // the kernel source again
}

}  // namespace
}  // namespace base::random
