// A select arm for a point in time: ready once a clock reaches a deadline.
//
//   auto ev = co_await select(recv(inbox), when(due, DeadlineArm(clock, next_tick)));
//
// Waiting costs one call_at on the clock while the select is parked (none when another arm is ready at once), and
// unwatching cancels it: cheaper in a loop than wrapping the select in timeout_at, which starts a child coroutine
// and a race per round.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/async/clock.hpp"
#include "base/async/waiters.hpp"

namespace base::async {

class DeadlineArm {
 public:
  using Output = TimePoint;  // the deadline
  DeadlineArm(Clock& clock, TimePoint deadline);

  std::optional<TimePoint> poll();
  bool watch(detail::Waiters::Hook* hook);
  void unwatch(detail::Waiters::Hook* hook);

 private:
  // The clock's call reaches the select through this slot, which unwatch empties: a call that fires late finds
  // no one to wake.
  struct Slot {
    std::mutex mu;
    detail::Waiters::Hook* hook = nullptr;  // guarded by mu
  };
  Clock* clock_;
  TimePoint deadline_;
  std::shared_ptr<Slot> slot_;
  std::optional<Clock::TimerId> id_;
};

}  // namespace base::async
