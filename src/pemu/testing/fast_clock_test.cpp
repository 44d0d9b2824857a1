// The children's fast clock: its time runs ahead of the steady clock by its factor, and its sleeps end at their
// deadlines on its own time.
#include "pemu/testing/netns.hpp"

#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <future>

namespace pemu::testing::netns {
namespace {

TEST(FastClock, SleepsEndAtTheirDeadlinesOnTheFastTime) {
  auto rt = base::async::testing::make_runtime(1);
  FastClock clock(1000);
  const auto start = clock.now();
  const auto deadline = start + std::chrono::seconds(5);
  rt->block_on(clock.sleep_until(deadline));
  EXPECT_GE(clock.now(), deadline);
  // A call fires once its deadline has come on the fast time.
  std::promise<base::async::TimePoint> fired;
  auto when = fired.get_future();
  const auto due = clock.now() + std::chrono::seconds(10);
  clock.call_at(due, [&] { fired.set_value(clock.now()); });
  EXPECT_GE(when.get(), due);
}

TEST(FastClock, TheChildClockIsSteadyWithoutASpeedUp) {
  if (std::getenv(kClockSpeedupVar)) GTEST_SKIP() << "this process was given a speed-up";
  EXPECT_EQ(&child_clock(), &base::async::steady_clock());
}

}  // namespace
}  // namespace pemu::testing::netns
