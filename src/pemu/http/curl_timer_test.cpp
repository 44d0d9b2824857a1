// curl's timer kept with few timer changes: what each request of curl's and each firing leads to, and that curl
// is never woken later than it asked, over long random runs.
#include "pemu/http/curl_timer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>

namespace pemu::http::detail {
namespace {

using Do = CurlTimer::Do;
using std::chrono::milliseconds;
const CurlTimer::TimePoint t0 = CurlTimer::TimePoint{} + std::chrono::hours(1);

TEST(CurlTimerTest, NowIsOnePostedCallNotATimer) {
  CurlTimer t;
  EXPECT_EQ(t.requested(0, t0), Do::Post);
  EXPECT_EQ(t.requested(0, t0), Do::Nothing);  // one call is enough
  EXPECT_EQ(t.post_ran(), Do::Run);
  EXPECT_EQ(t.requested(0, t0), Do::Post);
  EXPECT_FALSE(t.wanted());
}

TEST(CurlTimerTest, NowWhileHeldIsRunByTheCallerNotPosted) {
  CurlTimer t;
  t.hold();
  EXPECT_EQ(t.requested(0, t0), Do::Nothing);
  EXPECT_EQ(t.release(), Do::Run);
  // Nothing asked meanwhile, or a later deadline: nothing to run; the deadline sets the timer as usual.
  t.hold();
  EXPECT_EQ(t.release(), Do::Nothing);
  t.hold();
  EXPECT_EQ(t.requested(0, t0), Do::Nothing);
  EXPECT_EQ(t.requested(200, t0), Do::Arm);
  EXPECT_EQ(t.release(), Do::Run);  // early for the deadline: harmless
  EXPECT_EQ(t.wanted(), t0 + milliseconds(200));
  // Not held: "now" is posted again.
  EXPECT_EQ(t.requested(0, t0), Do::Post);
}

TEST(CurlTimerTest, ATimerSetEarlierIsKeptForALaterDeadline) {
  CurlTimer t;
  ASSERT_EQ(t.requested(200, t0), Do::Arm);
  EXPECT_EQ(t.armed(), t0 + milliseconds(200));
  // A later deadline: the timer stays; when it fires, it is set again for what curl still wants.
  EXPECT_EQ(t.requested(2000, t0 + milliseconds(1)), Do::Nothing);
  ASSERT_EQ(t.fired(t0 + milliseconds(200)), Do::Arm);
  EXPECT_EQ(t.armed(), t0 + milliseconds(2001));
  EXPECT_EQ(t.fired(t0 + milliseconds(2001)), Do::Run);
  EXPECT_FALSE(t.wanted());
}

TEST(CurlTimerTest, AnEarlierDeadlineSetsTheTimerAgain) {
  CurlTimer t;
  ASSERT_EQ(t.requested(200, t0), Do::Arm);
  ASSERT_EQ(t.requested(100, t0 + milliseconds(10)), Do::Arm);
  EXPECT_EQ(t.armed(), t0 + milliseconds(110));
  EXPECT_EQ(t.fired(t0 + milliseconds(110)), Do::Run);
}

TEST(CurlTimerTest, ALiftedDeadlineLeavesTheTimerAndItsFiringDoesNothing) {
  struct Row {
    long lift;  // -1: no deadline; 0: now (runs through the posted call instead)
    Do on_lift;
  };
  for (const Row r : {Row{-1, Do::Nothing}, Row{0, Do::Post}}) {
    SCOPED_TRACE(r.lift);
    CurlTimer t;
    ASSERT_EQ(t.requested(200, t0), Do::Arm);
    EXPECT_EQ(t.requested(r.lift, t0 + milliseconds(5)), r.on_lift);
    EXPECT_EQ(t.fired(t0 + milliseconds(200)), Do::Nothing);
    // With nothing set any more, the next deadline sets the timer again.
    EXPECT_EQ(t.requested(50, t0 + milliseconds(300)), Do::Arm);
  }
}

// A simulated event loop: random requests of curl's, the timer firing at its expiry (only the last setting),
// posted calls running at the next step. Whenever curl's deadline has come, its action has run by then.
TEST(CurlTimerTest, CurlIsNeverWokenLaterThanItAsked) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 200; ++round) {
    CurlTimer t;
    CurlTimer::TimePoint now = t0;
    std::optional<CurlTimer::TimePoint> timer;  // the loop's timer expiry, when set
    bool posted = false;
    std::optional<CurlTimer::TimePoint> due;  // curl's deadline that has not been served
    auto apply = [&](Do d) {
      if (d == Do::Post) posted = true;
      if (d == Do::Arm) timer = t.armed();
      if (d == Do::Run && due && *due <= now) due.reset();  // an early run serves nothing later
    };
    for (int step = 0; step < 300; ++step) {
      const int kind = static_cast<int>(rng() % 4);
      if (kind == 0) {
        // Sometimes inside hold()/release(), as when a transfer is added.
        const bool held = rng() % 3 == 0;
        if (held) t.hold();
        const long ms = static_cast<long>(rng() % 5) - 1;  // -1, 0, 1, 2, 3
        const long timeout = ms > 0 ? ms * static_cast<long>(1 + rng() % 300) : ms;
        // curl's new request replaces its deadline: an unserved one that is not due yet no longer counts.
        due = timeout > 0 ? std::optional(now + milliseconds(timeout)) : std::nullopt;
        if (timeout == 0) due = now;  // due at once: served by the posted call, or by release()
        apply(t.requested(timeout, now));
        if (held) apply(t.release());
      } else if (kind == 1 && posted) {
        posted = false;
        apply(t.post_ran());
      } else {
        // Time moves to the next event: the timer's expiry, or a small step.
        CurlTimer::TimePoint next = now + milliseconds(1 + static_cast<long>(rng() % 50));
        if (timer && *timer <= next) {
          now = std::max(now, *timer);
          timer.reset();
          apply(t.fired(now));
        } else {
          now = next;
        }
      }
      // A deadline that has passed was served, or its serving is on the way (a posted call at this instant).
      if (due && *due < now) {
        ASSERT_TRUE(posted) << "round " << round << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace pemu::http::detail
