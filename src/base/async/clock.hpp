// Time for actors: a clock interface with the steady clock and a manual clock for tests, sleeps and intervals.
#pragma once

#include "base/async/waiters.hpp"

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace base::async {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Components take a Clock& so that tests can drive time by hand. Sleeps are cancellable.
class Clock {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual asio::awaitable<void> sleep_until(TimePoint deadline) = 0;
  asio::awaitable<void> sleep(Duration d) { return sleep_until(now() + d); }

  // Calls `fire` once when `deadline` is reached (at once when it has passed), on a thread of the clock's
  // choosing with no lock of the caller held, unless cancel_call(id) came first. `fire` must be short: it hands
  // work on (posts it), never runs it. The base of timeouts: cheaper than a sleeping coroutine.
  virtual TimerId call_at(TimePoint deadline, std::move_only_function<void()> fire) = 0;
  // Drops a call that has not fired; a call that is firing or has fired is not affected.
  virtual void cancel_call(TimerId id) = 0;
};

// The process's steady clock; sleeps are asio timers on the sleeping coroutine's executor.
Clock& steady_clock();

// A clock that moves only when told to. Sleepers wake when advance() reaches their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}

  TimePoint now() const override;
  asio::awaitable<void> sleep_until(TimePoint deadline) override;
  TimerId call_at(TimePoint deadline, std::move_only_function<void()> fire) override;
  void cancel_call(TimerId id) override;

  // Moves time on; wakes the sleepers and fires the calls that are due.
  void advance(Duration d);
  // Coroutines currently parked in sleep_until, plus pending calls (each timeout holds one).
  std::size_t sleepers() const;
  // Blocks the calling thread (a test's, not a worker's) until at least `n` coroutines sleep.
  void wait_for_sleepers(std::size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;           // guarded by mu_
  std::size_t sleepers_ = 0;  // guarded by mu_
  detail::Waiters waiters_;
  std::map<std::pair<TimePoint, TimerId>, std::move_only_function<void()>> calls_;  // guarded by mu_
  std::map<TimerId, TimePoint> call_deadlines_;                                    // guarded by mu_
  TimerId next_call_ = 1;                                                          // guarded by mu_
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
