// Internal: the bookkeeping of one task, shared by the run time, join handles and task groups.
#pragma once

#include "base/async/runtime.hpp"
#include "base/async/waiters.hpp"

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base::async::detail {

using TaskStrand = asio::strand<asio::io_context::executor_type>;

struct TaskEntry {
  TaskId id = 0;                     // set before the task starts; read-only after
  std::shared_ptr<void> slot;        // a typed task's ResultSlot<T>; set before the task starts
  std::mutex mu;
  std::optional<TaskStrand> strand;  // guarded by mu; dropped when the task finishes
  bool finished = false;             // guarded by mu
  bool abort_requested = false;      // guarded by mu
  // guarded by mu: the coroutine was handed to its strand with its cancellation slot connected; an abort asked
  // before then is emitted by the spawn once it is
  bool launched = false;
  TaskOutcome outcome;               // guarded by mu; valid once finished
  Waiters joiners;
  // Called once, outside mu, when the task finishes (on its strand) or at once when it already has.
  std::move_only_function<void(const std::shared_ptr<TaskEntry>&)> on_finish;  // guarded by mu
  asio::cancellation_signal signal;  // emitted and cleared only on the strand
};

#ifdef DC_TEST_SEAMS
// Tests: called by a spawn between placing its task, from when a shutdown finds it, and launching it.
std::function<void(const std::shared_ptr<TaskEntry>&)>& before_launch_seam();
#endif

// Blocks until every shutdown handed off by a run time dropped on its own thread has finished.
void wait_for_reapers();

// Spawns on a run time with a finish hook installed before the task starts; gives the task's entry. `worker`: the
// worker's index, or any index out of range for the least loaded worker.
std::shared_ptr<TaskEntry> spawn_task(const std::shared_ptr<RuntimeCore>& core, std::size_t worker,
                                      asio::awaitable<void> task, std::shared_ptr<void> slot,
                                      std::move_only_function<void(const std::shared_ptr<TaskEntry>&)> on_finish);

}  // namespace base::async::detail
