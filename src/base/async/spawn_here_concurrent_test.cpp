// Spawning on the calling worker: a task set's spawn_here puts every child on the parent's worker, where spawn lets
// the least loaded worker take it; off the run time's workers it spawns as spawn does.
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace base::async {
namespace {

asio::awaitable<void> note_spawned_thread(std::shared_ptr<std::vector<std::thread::id>> seen, std::size_t i) {
  (*seen)[i] = std::this_thread::get_id();
  co_return;
}

// Where each of `n` children, spawned by a task on one worker, ran: true for those on the parent's thread. `pinned`:
// the set's handle is pinned (to the parent's worker, where the handle is pinned).
asio::awaitable<std::vector<bool>> children_on_parent(bool here, bool pinned, std::size_t n) {
  const auto parent = std::this_thread::get_id();
  auto rt = RuntimeHandle::current();
  EXPECT_TRUE(rt.has_value());
  auto seen = std::make_shared<std::vector<std::thread::id>>(n);
  TaskSet set(pinned ? rt->pinned() : *rt);
  for (std::size_t i = 0; i < n; ++i) {
    if (here) {
      set.spawn_here(note_spawned_thread(seen, i));
    } else {
      set.spawn(note_spawned_thread(seen, i));
    }
  }
  co_await set.wait_idle();
  std::vector<bool> on_parent;
  for (const auto& t : *seen) on_parent.push_back(t == parent);
  co_return on_parent;
}

TEST(TaskSetSpawnHere, ChildrenRunOnTheCallingWorker) {
  auto rt = testing::make_runtime(2);
  struct Case {
    bool here, pinned;
    const char* name;
  };
  for (const Case c : {Case{true, false, "spawn_here"}, Case{true, true, "spawn_here, pinned set"},
                       Case{false, false, "spawn"}}) {
    SCOPED_TRACE(c.name);
    const std::vector<bool> on_parent = rt->block_on(children_on_parent(c.here, c.pinned, 8));
    const auto count = std::count(on_parent.begin(), on_parent.end(), true);
    if (c.here) {
      EXPECT_EQ(count, 8);
    } else {
      // The parent's worker has a live task (the parent): the other worker, idle, takes children too.
      EXPECT_LT(count, 8);
    }
  }
}

TEST(TaskSetSpawnHere, OffTheRunTimesWorkersItSpawnsAsSpawnDoes) {
  auto rt = testing::make_runtime(2);
  TaskSet set(rt->handle());
  auto seen = std::make_shared<std::vector<std::thread::id>>(4);
  for (std::size_t i = 0; i < 4; ++i) set.spawn_here(note_spawned_thread(seen, i));
  rt->block_on(set.wait_idle());
  for (const auto& t : *seen) {
    EXPECT_NE(t, std::thread::id());
    EXPECT_NE(t, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace base::async
