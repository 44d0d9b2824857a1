// The ping tracker on a manual clock: adaptive timeouts and their clamp, matching pongs, and the timeout wait.
#include "pemu_relay/ping_tracker.hpp"

#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"

namespace pemu::relay {
namespace {

using namespace std::chrono_literals;
using base::async::ManualClock;
using base::async::testing::first_of;
using base::async::testing::make_runtime;

// Drives the tracker by moving a manual clock, so round trips and deadlines are exact and no real
// time passes. The first two tests call the tracker directly and check the timeout arithmetic and
// which pong is accepted. The last two race the timeout wait against a longer sleep on the same
// clock, so a wait that fails to fire still lets the test end.
TEST(PingTracker, TimeoutIsThreeRoundTripsClampedToHalfASecondAndTheDefault) {
  struct Case {
    std::chrono::milliseconds rtt;
    std::chrono::milliseconds want;
  };
  // Both bounds are approached closely: 166 ms times three is 498 ms and is raised to 500 ms, 167
  // ms gives 501 ms and stays; 1666 ms gives 4998 ms, just below the 5 s cap, and 2 s would give 6
  // s.
  const Case cases[] = {{100ms, 500ms}, {166ms, 500ms}, {167ms, 501ms}, {1s, 3s}, {1666ms, 4998ms},
                        {2s, 5s},       {10s, 5s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtt.count());
    ManualClock clock;
    PingTracker t(clock);
    EXPECT_EQ(t.next_timeout(), 5s);  // nothing measured yet
    auto p = t.new_ping();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*t.deadline() - clock.now(), 5s);
    clock.advance(c.rtt);
    t.pong_received(*p);
    EXPECT_EQ(t.last_rtt(), c.rtt);
    EXPECT_FALSE(t.in_flight());
    EXPECT_EQ(t.next_timeout(), c.want);
    ASSERT_TRUE(t.new_ping().has_value());
    EXPECT_EQ(*t.deadline() - clock.now(), c.want);
  }
}

TEST(PingTracker, OnlyTheMatchingPongOfTheLatestPingCounts) {
  ManualClock clock;
  PingTracker t(clock);
  auto first = t.new_ping();
  auto second = t.new_ping();  // replaces the first
  ASSERT_TRUE(first && second);
  // Payloads are random, so the test first makes sure the two differ; otherwise the first pong
  // would rightly match the second ping.
  ASSERT_NE(*first, *second);
  clock.advance(200ms);
  t.pong_received(*first);
  EXPECT_FALSE(t.last_rtt().has_value());
  EXPECT_TRUE(t.in_flight());
  PingTracker::Payload other = *second;
  // One flipped bit is enough for a mismatch, since the whole payload is compared.
  other[0] ^= 1;
  t.pong_received(other);
  EXPECT_TRUE(t.in_flight());
  t.pong_received(*second);
  EXPECT_EQ(t.last_rtt(), 200ms);
  EXPECT_EQ(t.next_timeout(), 600ms);
}

TEST(PingTracker, TimeoutFiresAtTheDeadlineOfAnUnansweredPing) {
  auto rt = make_runtime(2);
  ManualClock clock;
  PingTracker t(clock);
  auto p = t.new_ping();
  ASSERT_TRUE(p.has_value());
  PingTracker::Payload wrong = *p;
  wrong[7] ^= 0xff;
  t.pong_received(wrong);  // ignored: the timeout still fires
  auto result = rt->spawn([](PingTracker& t, ManualClock& c) -> asio::awaitable<void> {
    co_await first_of(t.timeout(), c.sleep(6s));
  }(t, clock));
  // Both racing waits have to be asleep on the clock before it moves: the 6 s sleep counts from
  // the moment it starts.
  clock.wait_for_sleepers(2);
  clock.advance(4999ms);
  EXPECT_TRUE(t.in_flight());
  // This makes 5000 ms, exactly the deadline and still short of the 6 s sleep, so only the timeout
  // can have ended the race.
  clock.advance(1ms);
  EXPECT_TRUE(rt->block_on(result.join()).has_value());
  EXPECT_FALSE(t.in_flight());
  t.pong_received(*p);  // after the timeout: ignored
  EXPECT_FALSE(t.last_rtt().has_value());
}

TEST(PingTracker, WaitingWithoutAPingInFlightNeverCompletes) {
  auto rt = make_runtime(2);
  ManualClock clock;
  PingTracker t(clock);
  // Starts at a value that is no position in the race, so the final check cannot pass unless the
  // race has finished and stored its result.
  int winner = -1;
  auto h = rt->spawn([](PingTracker& t, ManualClock& c, int& winner) -> asio::awaitable<void> {
    winner = co_await first_of(t.timeout(), c.sleep(24h));
  }(t, clock, winner));
  clock.wait_for_sleepers(2);
  clock.advance(24h);
  EXPECT_TRUE(rt->block_on(h.join()).has_value());
  EXPECT_EQ(winner, 1);  // the day passed; the timeout did not fire
}

}  // namespace
}  // namespace pemu::relay
