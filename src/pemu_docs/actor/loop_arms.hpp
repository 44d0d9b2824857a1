// The two waits of the document store thread's loop besides its channel, as select arms: a one-shot idle timer
// on a clock, and the set of reply-streaming tasks with their finished outcomes. Internal to the actor.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "base/async/clock.hpp"
#include "base/async/waiters.hpp"

namespace pemu::docs::actor::detail {

using Hook = base::async::detail::Waiters::Hook;

// Fires once, `after` from its making, on `clock`; dropping it cancels the call.
class IdleTimer {
 public:
  IdleTimer(base::async::Clock& clock, base::async::Duration after);
  ~IdleTimer();
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  struct State {
    std::mutex mu;
    bool fired = false;    // guarded by mu
    Hook* hook = nullptr;  // guarded by mu
  };
  struct Arm {
    using Output = std::monostate;
    std::shared_ptr<State> st;
    std::optional<std::monostate> poll();
    bool watch(Hook* h);
    void unwatch(Hook* h);
  };
  Arm arm() const { return Arm{st_}; }

 private:
  base::async::Clock& clock_;
  std::shared_ptr<State> st_;
  base::async::Clock::TimerId id_;
};

// Tasks run on the thread's own executor; used only on that thread, so nothing here locks.
class ReplyTasks {
 public:
  struct Finished {
    bool panicked = false;
    std::string error;  // what ended a panicked task
  };

  ReplyTasks() = default;
  ReplyTasks(const ReplyTasks&) = delete;
  ReplyTasks& operator=(const ReplyTasks&) = delete;

  void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
  // Running tasks plus finished ones not yet taken.
  bool empty() const { return running_.empty() && finished_.empty(); }
  size_t running() const { return running_.size(); }
  bool has_finished() const { return !finished_.empty(); }
  // Asks every running task to stop; each ends at its next wait.
  void abort_all();

  struct Arm {
    using Output = Finished;
    ReplyTasks* set;
    std::optional<Finished> poll();
    bool watch(Hook* h);
    void unwatch(Hook* h);
  };
  Arm arm() { return Arm{this}; }

 private:
  void finished(uint64_t id, std::exception_ptr error);

  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<asio::cancellation_signal>> running_;
  std::deque<Finished> finished_;
  Hook* hook_ = nullptr;
};

}  // namespace pemu::docs::actor::detail
