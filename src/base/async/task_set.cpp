// Task groups over the run time's task entries: join sets, task sets and trackers.
#include "base/async/task_set.hpp"

#include "base/async/task_entry.hpp"
#include "base/async/task_group.hpp"

#include <asio/use_awaitable.hpp>

#include <deque>
#include <unordered_map>

namespace base::async {

namespace detail {

// Tracks tasks around one mutex-guarded state that task sets and trackers reach through free
// functions. A spawn counts the task and installs a finish hook; when the task ends, the hook
// lowers the count, queues the entry if the group keeps finished ones, and wakes the waiters.
// Joins take entries from that queue, while idle and close waits watch the count, rechecking in a
// loop after a wake. Aborts copy entries out under the lock and act on them after releasing it.
// Dropping a TaskSet aborts its tasks; dropping a TaskTracker does not.
struct GroupState {
  explicit GroupState(bool keep) : keep_finished(keep) {}

  const bool keep_finished;
  std::mutex mu;
  std::unordered_map<TaskId, std::shared_ptr<TaskEntry>> running;  // guarded by mu; for abort
  // Can exceed running.size(): a task is counted before it is spawned but enters the map only
  // after spawn_task returns.
  std::size_t running_count = 0;                                  // guarded by mu
  std::deque<std::shared_ptr<TaskEntry>> done;                     // guarded by mu; finishing order
  bool closed = false;                                             // guarded by mu (trackers)
  Waiters waiters;
};

namespace {

// Registration of one task in a group; the finish hook and the spawner may race.
struct Slot {
  bool inserted = false;  // guarded by the group's mu
  bool finished = false;  // guarded by the group's mu
};

}  // namespace

std::shared_ptr<GroupState> make_group(bool keep_finished) { return std::make_shared<GroupState>(keep_finished); }

// Counts first, then spawns, then registers. Counting late would let a fast task's hook take the
// count below zero, or let a waiter see an idle group while a task is starting.
std::shared_ptr<TaskEntry> group_spawn(const std::shared_ptr<RuntimeCore>& core, std::size_t worker,
                                       const std::shared_ptr<GroupState>& g, asio::awaitable<void> task,
                                       std::shared_ptr<void> result_slot) {
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard l(g->mu);
    ++g->running_count;
  }
  // Weak, because the group holds entries and an entry holds this hook: a strong pointer would
  // form a cycle.
  std::weak_ptr<GroupState> weak = g;
  auto on_finish = [weak, slot](const std::shared_ptr<TaskEntry>& e) {
    auto g = weak.lock();
    if (!g) return;
    std::lock_guard l(g->mu);
    slot->finished = true;
    if (slot->inserted) g->running.erase(e->id);
    --g->running_count;
    if (g->keep_finished) g->done.push_back(e);
    g->waiters.wake_all();
  };
  // Called without the group's mutex, since the hook may run before this returns and locks it.
  auto e = spawn_task(core, worker, std::move(task), std::move(result_slot), std::move(on_finish));
  std::lock_guard l(g->mu);
  // If the hook ran first, inserting now would leave a finished entry in the map for good, as
  // nothing would erase it.
  if (!slot->finished) {
    g->running.emplace(e->id, e);
    slot->inserted = true;
  }
  return e;
}

std::shared_ptr<TaskEntry> group_try_join_next(GroupState& g) {
  std::lock_guard l(g.mu);
  if (g.done.empty()) return nullptr;
  auto e = std::move(g.done.front());
  g.done.pop_front();
  return e;
}

asio::awaitable<std::shared_ptr<TaskEntry>> group_join_next(std::shared_ptr<GroupState> g) {
  for (;;) {
    {
      std::lock_guard l(g->mu);
      if (!g->done.empty()) {
        auto e = std::move(g->done.front());
        g->done.pop_front();
        co_return e;
      }
      if (g->running_count == 0) co_return nullptr;
    }
    // Another joiner may take the entry between the wake and the relock, so the loop checks again
    // instead of trusting the wake.
    co_await g->waiters.park(g->mu, [&] { return !g->done.empty() || g->running_count == 0; });
  }
}

// Takes the group by value, so the state outlives a set dropped during the wait.
asio::awaitable<void> group_wait_idle(std::shared_ptr<GroupState> g) {
  for (;;) {
    {
      std::lock_guard l(g->mu);
      if (g->running_count == 0) co_return;
    }
    co_await g->waiters.park(g->mu, [&] { return g->running_count == 0; });
  }
}

// Also gives false for a task that finished but was not taken, because the hook has already
// removed it from the map.
bool group_abort(GroupState& g, TaskId id) {
  std::shared_ptr<TaskEntry> e;
  {
    std::lock_guard l(g.mu);
    auto it = g.running.find(id);
    if (it == g.running.end()) return false;
    e = it->second;
  }
  abort_task(e);
  return true;
}

void group_abort_all(const std::shared_ptr<GroupState>& g) {
  std::vector<std::shared_ptr<TaskEntry>> live;
  {
    std::lock_guard l(g->mu);
    for (auto& [id, e] : g->running) live.push_back(e);
  }
  for (auto& e : live) abort_task(e);
}

asio::awaitable<void> group_shutdown(std::shared_ptr<GroupState> g) {
  group_abort_all(g);
  // Never `while (co_await ...)`: g++ 12 miscompiles a co_await that is the whole condition of a loop (the
  // frame is resumed at a bad suspend point: a crash, a corrupted heap or a hang). Bind the result first.
  for (;;) {
    // Null comes only when nothing runs and nothing is queued, so six tasks, finished or aborted,
    // take six rounds and a seventh that ends the loop.
    auto e = co_await group_join_next(g);
    if (!e) co_return;
  }
}

std::size_t group_size(GroupState& g) {
  std::lock_guard l(g.mu);
  return g.running_count + g.done.size();
}

std::size_t group_running(GroupState& g) {
  std::lock_guard l(g.mu);
  return g.running_count;
}

bool group_contains(GroupState& g, TaskId id) {
  std::lock_guard l(g.mu);
  if (g.running.contains(id)) return true;
  for (auto& e : g.done)
    if (e->id == id) return true;
  return false;
}

// Adding the hook and reading the queue under one lock leaves no gap: a task finishing earlier
// shows in the result, a later one finds the hook. The hook stays added even when this gives true.
bool group_watch(GroupState& g, Waiters::Hook* hook) {
  std::lock_guard l(g.mu);
  g.waiters.add_hook(hook);
  return !g.done.empty();
}

void group_unwatch(GroupState& g, Waiters::Hook* hook) {
  std::lock_guard l(g.mu);
  g.waiters.remove_hook(hook);
}

}  // namespace detail

// --- TaskSet

TaskSet::TaskSet(RuntimeHandle rt) : rt_(std::move(rt)), g_(detail::make_group(true)) {}
// Leaves the source without a group. Only destruction and assignment check for that; its other
// operations need a group.
TaskSet::TaskSet(TaskSet&&) noexcept = default;
TaskSet& TaskSet::operator=(TaskSet&& o) noexcept {
  if (this != &o) {
    if (g_) detail::group_abort_all(g_);
    rt_ = std::move(o.rt_);
    g_ = std::move(o.g_);
  }
  return *this;
}
TaskSet::~TaskSet() {
  if (g_) detail::group_abort_all(g_);
}

JoinHandle<> TaskSet::spawn(asio::awaitable<void> task) {
  return JoinHandle<>(detail::group_spawn(rt_.c_, rt_.worker_, g_, std::move(task), nullptr));
}

JoinHandle<> TaskSet::spawn_here(asio::awaitable<void> task) {
  // An unpinned handle pins itself to the calling worker, or elsewhere to the one spawn would choose.
  const RuntimeHandle here = RuntimeHandle(rt_.c_).pinned();
  return JoinHandle<>(detail::group_spawn(rt_.c_, here.worker_, g_, std::move(task), nullptr));
}

// Nullopt means either an empty set or tasks that are all still running; size() tells them apart.
std::optional<TaskOutcome> TaskSet::try_join_next() {
  auto e = detail::group_try_join_next(*g_);
  if (!e) return std::nullopt;
  return detail::task_outcome(*e);
}

asio::awaitable<std::optional<TaskOutcome>> TaskSet::join_next() {
  auto e = co_await detail::group_join_next(g_);
  if (!e) co_return std::nullopt;
  co_return detail::task_outcome(*e);
}

asio::awaitable<void> TaskSet::wait_idle() { return detail::group_wait_idle(g_); }

void TaskSet::abort_all() { detail::group_abort_all(g_); }

asio::awaitable<void> TaskSet::shutdown() { return detail::group_shutdown(g_); }

std::size_t TaskSet::size() const { return detail::group_size(*g_); }

std::size_t TaskSet::running() const { return detail::group_running(*g_); }

// --- TaskTracker

TaskTracker::TaskTracker(RuntimeHandle rt) : rt_(std::move(rt)), g_(detail::make_group(false)) {}
// Releases the group without aborting; once no one holds it, hooks of tasks still running find it
// gone and return.
TaskTracker::~TaskTracker() = default;

JoinHandle<> TaskTracker::spawn(asio::awaitable<void> task) {
  return JoinHandle<>(detail::group_spawn(rt_.c_, rt_.worker_, g_, std::move(task), nullptr));
}

// Affects only wait(): spawn does not check the flag. The wake is needed because an already empty
// tracker has no later finish to wake its waiters.
void TaskTracker::close() {
  std::lock_guard l(g_->mu);
  g_->closed = true;
  g_->waiters.wake_all();
}

void TaskTracker::reopen() {
  std::lock_guard l(g_->mu);
  g_->closed = false;
}

bool TaskTracker::is_closed() const {
  std::lock_guard l(g_->mu);
  return g_->closed;
}

std::size_t TaskTracker::size() const { return detail::group_running(*g_); }

asio::awaitable<void> TaskTracker::wait() {
  // The copy keeps the state alive across the waits.
  auto g = g_;
  for (;;) {
    {
      std::lock_guard l(g->mu);
      if (g->closed && g->running_count == 0) co_return;
    }
    // A reopen() or a new spawn can come between the wake and the recheck, so the loop tests both
    // conditions again.
    co_await g->waiters.park(g->mu, [&] { return g->closed && g->running_count == 0; });
  }
}

void TaskTracker::abort_all() { detail::group_abort_all(g_); }

asio::awaitable<void> TaskTracker::shutdown() {
  close();
  cancel();
  co_await wait();
}

}  // namespace base::async
