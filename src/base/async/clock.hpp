// Time for actors: a clock interface with the steady clock and a manual clock for tests, sleeps and intervals.
#pragma once

#include "base/async/waiters.hpp"

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>

namespace base::async {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Components take a Clock& so that tests can drive time by hand. Sleeps are cancellable.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual asio::awaitable<void> sleep_until(TimePoint deadline) = 0;
  asio::awaitable<void> sleep(Duration d) { return sleep_until(now() + d); }
};

// The process's steady clock; sleeps are asio timers on the sleeping coroutine's executor.
Clock& steady_clock();

// A clock that moves only when told to. Sleepers wake when advance() reaches their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}

  TimePoint now() const override;
  asio::awaitable<void> sleep_until(TimePoint deadline) override;

  void advance(Duration d);
  // Coroutines currently parked in sleep_until.
  std::size_t sleepers() const;
  // Blocks the calling thread (a test's, not a worker's) until at least `n` coroutines sleep.
  void wait_for_sleepers(std::size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;           // guarded by mu_
  std::size_t sleepers_ = 0;  // guarded by mu_
  detail::Waiters waiters_;
};

// What an interval does after falling behind by more than one period.
enum class MissedTicks {
  Burst,  // fire the missed ticks back to back
  Skip,   // fire once, then continue on the original grid
  Delay,  // fire once, then restart the period from now
};

// Ticks every `period` on `clock`; the first tick completes at once.
class Interval {
 public:
  Interval(Clock& clock, Duration period, MissedTicks missed = MissedTicks::Skip);
  // Waits for the next tick and returns its scheduled time.
  asio::awaitable<TimePoint> tick();
  // The next tick is one period from now.
  void reset();
  Duration period() const { return period_; }

 private:
  Clock* clock_;
  Duration period_;
  MissedTicks missed_;
  TimePoint next_;
};

}  // namespace base::async
