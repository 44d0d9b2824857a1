// Internal: the shared state of a group of tasks (JoinSet, TaskSet, TaskTracker), reached through functions.
#pragma once

#include "base/async/task.hpp"
#include "base/async/waiters.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace base::async::detail {

struct GroupState;

// keep_finished: finished tasks stay until taken by join_next (sets); otherwise they are forgotten (trackers).
std::shared_ptr<GroupState> make_group(bool keep_finished);
// `worker` as spawn_task takes it.
std::shared_ptr<TaskEntry> group_spawn(const std::shared_ptr<RuntimeCore>& core, std::size_t worker,
                                       const std::shared_ptr<GroupState>& g, asio::awaitable<void> task,
                                       std::shared_ptr<void> slot);
// The next finished task in finishing order; null at once when the group holds no task.
asio::awaitable<std::shared_ptr<TaskEntry>> group_join_next(std::shared_ptr<GroupState> g);
std::shared_ptr<TaskEntry> group_try_join_next(GroupState& g);
asio::awaitable<void> group_wait_idle(std::shared_ptr<GroupState> g);
bool group_abort(GroupState& g, TaskId id);  // false when no running task has this id
void group_abort_all(const std::shared_ptr<GroupState>& g);
// Aborts every task and waits for all of them, taking and discarding the finished ones.
asio::awaitable<void> group_shutdown(std::shared_ptr<GroupState> g);
std::size_t group_size(GroupState& g);     // running plus finished and not taken
std::size_t group_running(GroupState& g);
bool group_contains(GroupState& g, TaskId id);  // running, or finished and not taken
// For selects: a finished task waiting to be taken; watch/unwatch a hook on the group's wake-ups.
bool group_watch(GroupState& g, Waiters::Hook* hook);  // true when a finished task waits already
void group_unwatch(GroupState& g, Waiters::Hook* hook);

}  // namespace base::async::detail
