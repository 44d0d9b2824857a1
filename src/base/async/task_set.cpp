// Task sets and trackers over the run time's task entries.
#include "base/async/task_set.hpp"

#include "base/async/task_entry.hpp"

#include <asio/use_awaitable.hpp>

#include <deque>
#include <unordered_set>

namespace base::async {

namespace detail {

struct GroupState {
  explicit GroupState(bool keep) : keep_outcomes(keep) {}

  const bool keep_outcomes;
  std::mutex mu;
  std::unordered_set<std::shared_ptr<TaskEntry>> running;  // guarded by mu; for abort_all
  std::size_t running_count = 0;                          // guarded by mu
  std::deque<TaskOutcome> done;                            // guarded by mu
  bool closed = false;                                     // guarded by mu
  Waiters waiters;
};

namespace {

// Registration of one task in a group; the finish hook and the spawner may race.
struct Slot {
  bool inserted = false;  // guarded by the group's mu
  bool finished = false;  // guarded by the group's mu
};

std::shared_ptr<TaskEntry> spawn_in(const std::shared_ptr<RuntimeCore>& core, const std::shared_ptr<GroupState>& g,
                                    asio::awaitable<void> task) {
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard l(g->mu);
    ++g->running_count;
  }
  std::weak_ptr<GroupState> weak = g;
  auto e = spawn_task(core, std::move(task), [weak, slot](const std::shared_ptr<TaskEntry>& e) {
    auto g = weak.lock();
    if (!g) return;
    TaskOutcome outcome;
    {
      std::lock_guard l(e->mu);
      outcome = e->outcome;
    }
    std::lock_guard l(g->mu);
    slot->finished = true;
    if (slot->inserted) g->running.erase(e);
    --g->running_count;
    if (g->keep_outcomes) g->done.push_back(std::move(outcome));
    g->waiters.wake_all();
  });
  std::lock_guard l(g->mu);
  if (!slot->finished) {
    g->running.insert(e);
    slot->inserted = true;
  }
  return e;
}

void abort_group(const std::shared_ptr<GroupState>& g) {
  std::vector<std::shared_ptr<TaskEntry>> live;
  {
    std::lock_guard l(g->mu);
    live.assign(g->running.begin(), g->running.end());
  }
  for (auto& e : live) abort_task(e);
}

}  // namespace
}  // namespace detail

// --- TaskSet

TaskSet::TaskSet(RuntimeHandle rt) : rt_(std::move(rt)), g_(std::make_shared<detail::GroupState>(true)) {}
TaskSet::TaskSet(TaskSet&&) noexcept = default;
TaskSet& TaskSet::operator=(TaskSet&& o) noexcept {
  if (this != &o) {
    if (g_) detail::abort_group(g_);
    rt_ = std::move(o.rt_);
    g_ = std::move(o.g_);
  }
  return *this;
}
TaskSet::~TaskSet() {
  if (g_) detail::abort_group(g_);
}

JoinHandle TaskSet::spawn(asio::awaitable<void> task) {
  return JoinHandle(detail::spawn_in(rt_.c_, g_, std::move(task)));
}

std::optional<TaskOutcome> TaskSet::try_join_next() {
  std::lock_guard l(g_->mu);
  if (g_->done.empty()) return std::nullopt;
  TaskOutcome o = std::move(g_->done.front());
  g_->done.pop_front();
  return o;
}

asio::awaitable<std::optional<TaskOutcome>> TaskSet::join_next() {
  auto g = g_;
  for (;;) {
    {
      std::lock_guard l(g->mu);
      if (!g->done.empty()) {
        TaskOutcome o = std::move(g->done.front());
        g->done.pop_front();
        co_return o;
      }
      if (g->running_count == 0) co_return std::nullopt;
    }
    co_await g->waiters.park(g->mu, [&] { return !g->done.empty() || g->running_count == 0; });
  }
}

asio::awaitable<void> TaskSet::wait_idle() {
  auto g = g_;
  for (;;) {
    {
      std::lock_guard l(g->mu);
      if (g->running_count == 0) co_return;
    }
    co_await g->waiters.park(g->mu, [&] { return g->running_count == 0; });
  }
}

void TaskSet::abort_all() { detail::abort_group(g_); }

asio::awaitable<void> TaskSet::shutdown() {
  abort_all();
  for (;;) {
    std::optional<TaskOutcome> outcome = co_await join_next();
    if (!outcome) break;
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard l(g_->mu);
  return g_->running_count + g_->done.size();
}

std::size_t TaskSet::running() const {
  std::lock_guard l(g_->mu);
  return g_->running_count;
}

// --- TaskTracker

TaskTracker::TaskTracker(RuntimeHandle rt) : rt_(std::move(rt)), g_(std::make_shared<detail::GroupState>(false)) {}
TaskTracker::~TaskTracker() = default;

JoinHandle TaskTracker::spawn(asio::awaitable<void> task) {
  return JoinHandle(detail::spawn_in(rt_.c_, g_, std::move(task)));
}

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

std::size_t TaskTracker::size() const {
  std::lock_guard l(g_->mu);
  return g_->running_count;
}

asio::awaitable<void> TaskTracker::wait() {
  auto g = g_;
  for (;;) {
    {
      std::lock_guard l(g->mu);
      if (g->closed && g->running_count == 0) co_return;
    }
    co_await g->waiters.park(g->mu, [&] { return g->closed && g->running_count == 0; });
  }
}

void TaskTracker::abort_all() { detail::abort_group(g_); }

asio::awaitable<void> TaskTracker::shutdown() {
  close();
  cancel();
  co_await wait();
}

}  // namespace base::async
