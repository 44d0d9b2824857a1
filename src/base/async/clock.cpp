// The steady clock over asio timers, the manual clock, and intervals.
#include "base/async/clock.hpp"

#include "base/async/sync_mutex.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace base::async {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(TimePoint deadline) override {
    detail::check_no_sync_lock();
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

TimePoint ManualClock::now() const {
  std::lock_guard l(mu_);
  return now_;
}

asio::awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (now_ >= deadline) co_return;
      ++sleepers_;
      cv_.notify_all();
    }
    struct Leave {
      ManualClock* c;
      ~Leave() {
        std::lock_guard l(c->mu_);
        --c->sleepers_;
      }
    } leave{this};
    co_await waiters_.park(mu_, [&] { return now_ >= deadline; });
  }
}

void ManualClock::advance(Duration d) {
  std::lock_guard l(mu_);
  now_ += d;
  waiters_.wake_all();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard l(mu_);
  return sleepers_;
}

void ManualClock::wait_for_sleepers(std::size_t n) const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return sleepers_ >= n; });
}

Interval::Interval(Clock& clock, Duration period, MissedTicks missed)
    : clock_(&clock), period_(period), missed_(missed), next_(clock.now()) {}

asio::awaitable<TimePoint> Interval::tick() {
  TimePoint scheduled = next_;
  if (clock_->now() < scheduled) co_await clock_->sleep_until(scheduled);
  TimePoint now = clock_->now();
  switch (missed_) {
    case MissedTicks::Burst:
      next_ = scheduled + period_;
      break;
    case MissedTicks::Skip:
      next_ = scheduled + period_;
      if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
      break;
    case MissedTicks::Delay:
      next_ = (now - scheduled >= period_) ? now + period_ : scheduled + period_;
      break;
  }
  co_return scheduled;
}

void Interval::reset() { next_ = clock_->now() + period_; }

}  // namespace base::async
