// Placing spawned tasks on the spawning worker: under the guard every child runs on the parent's worker, through a
// handle and through a task set alike; without it the least loaded worker takes the child.
#include "base/async/spawn_here.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace base::async {
namespace {

asio::awaitable<std::thread::id> where() { co_return std::this_thread::get_id(); }

asio::awaitable<void> note_thread(std::shared_ptr<std::vector<std::thread::id>> seen, std::size_t i) {
  (*seen)[i] = std::this_thread::get_id();
  co_return;
}

// The parent's thread, and where each of `n` children spawned by it ran (through a handle, then a task set).
struct Placement {
  std::thread::id parent;
  std::vector<std::thread::id> by_handle;
  std::vector<std::thread::id> by_set;
};

asio::awaitable<Placement> spawn_children(bool here, std::size_t n) {
  Placement p;
  p.parent = std::this_thread::get_id();
  auto rt = RuntimeHandle::current();
  EXPECT_TRUE(rt.has_value());
  std::vector<JoinHandle<std::thread::id>> handles;
  auto seen = std::make_shared<std::vector<std::thread::id>>(n);
  TaskSet set(*rt);
  {
    std::optional<SpawnOnThisWorker> guard;
    if (here) guard.emplace();
    for (std::size_t i = 0; i < n; ++i) handles.push_back(rt->spawn(where()));
    for (std::size_t i = 0; i < n; ++i) set.spawn(note_thread(seen, i));
  }
  for (auto& h : handles) {
    auto r = co_await h.join();
    EXPECT_TRUE(r.has_value());
    if (r) p.by_handle.push_back(*r);
  }
  co_await set.wait_idle();
  p.by_set = *seen;
  co_return p;
}

TEST(SpawnOnThisWorker, ChildrenRunOnTheSpawningWorkerOnlyUnderTheGuard) {
  auto rt = testing::make_runtime(2);
  for (const bool here : {true, false}) {
    SCOPED_TRACE(here ? "under the guard" : "without it");
    const Placement p = rt->block_on(spawn_children(here, 8));
    ASSERT_EQ(p.by_handle.size(), 8u);
    std::size_t on_parent = 0;
    for (const auto& t : p.by_handle) on_parent += t == p.parent;
    for (const auto& t : p.by_set) on_parent += t == p.parent;
    if (here) {
      EXPECT_EQ(on_parent, 16u);
    } else {
      // The parent's worker has a live task (the parent): the other worker, idle, takes children too.
      EXPECT_LT(on_parent, 16u);
    }
  }
}

TEST(SpawnOnThisWorker, OffTheRunTimesWorkersItChangesNothing) {
  auto rt = testing::make_runtime(2);
  SpawnOnThisWorker guard;  // on the test's own thread: tasks still go to the workers
  std::vector<JoinHandle<std::thread::id>> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(rt->spawn(where()));
  for (auto& h : handles) {
    auto r = rt->block_on(h.join());
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(*r, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace base::async
