// Untyped groups of tasks: a task set whose outcomes are taken one at a time, and a tracker for ordered
// shutdown. For tasks with values, ids and abort by id, see JoinSet (join_set.hpp).
#pragma once

#include "base/async/cancel.hpp"
#include "base/async/runtime.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace base::async {

namespace detail {
struct GroupState;
}

// Owns the tasks it started: dropping the set aborts those still running. Only its owner uses it (it is not
// meant to be shared between tasks), though its methods are safe from any thread.
class TaskSet {
 public:
  explicit TaskSet(RuntimeHandle rt);
  TaskSet(TaskSet&&) noexcept;
  TaskSet& operator=(TaskSet&&) noexcept;
  ~TaskSet();

  JoinHandle<> spawn(asio::awaitable<void> task);
  // As spawn, but on the calling worker when called on one of the run time's workers (whatever worker the set's
  // handle is pinned to): for a task that mostly hands its work to the caller, so that each hand-off is a post in
  // that worker's own queue, not a wake of another thread. Elsewhere as spawn.
  JoinHandle<> spawn_here(asio::awaitable<void> task);
  // The outcome of the next task to finish, in finishing order; nullopt when the set holds no task.
  asio::awaitable<std::optional<TaskOutcome>> join_next();
  // A finished task's outcome without waiting.
  std::optional<TaskOutcome> try_join_next();
  // Waits until no task is running; outcomes stay for join_next.
  asio::awaitable<void> wait_idle();
  void abort_all();
  // Aborts every task and waits for all of them, discarding their outcomes.
  asio::awaitable<void> shutdown();

  // Tasks started and not yet taken by join_next.
  std::size_t size() const;
  std::size_t running() const;
  bool empty() const { return size() == 0; }

 private:
  RuntimeHandle rt_;
  std::shared_ptr<detail::GroupState> g_;
};

// Counts tasks for an ordered shutdown: close() says no more work is coming, wait() completes once the tracker
// is closed and every tracked task has ended. cancel() cancels the tracker's token, which tasks watch to wind
// down on their own; abort_all() stops them hard. Dropping the tracker leaves its tasks running.
class TaskTracker {
 public:
  explicit TaskTracker(RuntimeHandle rt);
  ~TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;

  JoinHandle<> spawn(asio::awaitable<void> task);
  void close();
  void reopen();
  bool is_closed() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Completes once the tracker is closed and empty.
  asio::awaitable<void> wait();

  const CancellationToken& token() const { return token_; }
  void cancel() { token_.cancel(); }
  void abort_all();
  // close, cancel, wait.
  asio::awaitable<void> shutdown();

 private:
  RuntimeHandle rt_;
  std::shared_ptr<detail::GroupState> g_;
  CancellationToken token_;
};

}  // namespace base::async
