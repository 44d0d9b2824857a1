// The reconnect backoff: doubling from 10 ms to 16 s, every delay within its jitter, a fresh start on reset.
#include "pemu_relay/actor/backoff.hpp"

#include <gtest/gtest.h>

namespace pemu::relay::actor {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DelaysDoubleWithinTheirJitterUpToSixteenSeconds) {
  // Both ends of the jitter range and two points between; 0.999999 gives a factor just under 1.2,
  // which the strict upper bound below relies on.
  for (double u : {0.0, 0.25, 0.5, 0.999999}) {
    SCOPED_TRACE(u);
    Backoff b([u] { return u; });
    std::chrono::nanoseconds base = 10ms;
    // Round 10 has a base of 10.24 s, so rounds 11 to 13 run at the 16 s cap.
    for (int i = 0; i < 14; ++i) {
      EXPECT_EQ(b.next_base(), std::min<std::chrono::nanoseconds>(base, 16s));
      const auto d = b.next();
      const auto expect_base = std::min<std::chrono::nanoseconds>(base, 16s);
      EXPECT_GE(d, expect_base * 8 / 10) << i;
      EXPECT_LT(d, expect_base * 12 / 10) << i;
      EXPECT_LE(d, 16s) << i;
      base *= 2;
    }
    b.reset();
    EXPECT_EQ(b.next_base(), 10ms);
  }
}

TEST(Backoff, SystemJitterStaysInBounds) {
  Backoff b;
  for (int i = 0; i < 20; ++i) {
    const auto base = b.next_base();
    const auto d = b.next();
    EXPECT_GE(d, base * 8 / 10);
    // From the twelfth delay on, the base is 16 s and the cap, not the 19.2 s jitter limit, is the
    // bound.
    EXPECT_LE(d, std::min<std::chrono::nanoseconds>(base * 12 / 10, 16s));
  }
}

}  // namespace
}  // namespace pemu::relay::actor
