// Select arms of the relay actors' loops besides queues and tokens: a movable one-shot timer on a clock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/async/clock.hpp"
#include "base/async/waiters.hpp"

namespace pemu::relay::actor {

// A one-shot timer on `clock` that its owner moves (reset) or switches off (disarm). As a select arm it is ready
// from the moment its time has come until it is reset. Not thread-safe itself: one owner task.
class Deadline {
 public:
  using Hook = base::async::detail::Waiters::Hook;

  explicit Deadline(base::async::Clock& clock) : clock_(&clock) {}
  Deadline(base::async::Clock& clock, base::async::TimePoint at) : clock_(&clock) { reset(at); }
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void reset(base::async::TimePoint at);
  void reset_after(base::async::Duration d) { reset(clock_->now() + d); }
  void disarm();
  std::optional<base::async::TimePoint> at() const { return at_; }

  // Shared with the clock's call, which may fire on another thread.
  struct State {
    std::mutex mu;
    bool fired = false;    // guarded by mu
    Hook* hook = nullptr;  // guarded by mu
  };
  struct Arm {
    using Output = std::monostate;
    std::shared_ptr<State> st;  // null: never ready
    std::optional<std::monostate> poll();
    bool watch(Hook* h);
    void unwatch(Hook* h);
  };
  Arm arm() const { return Arm{st_}; }

 private:
  base::async::Clock* clock_;
  std::shared_ptr<State> st_;
  base::async::Clock::TimerId id_ = 0;
  std::optional<base::async::TimePoint> at_;
};

}  // namespace pemu::relay::actor
