// Spawning on the calling worker: a task set's spawn_here puts every child on
// the parent's worker, where spawn lets the least loaded worker take it; off
// the run time's workers it spawns as spawn does.
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace base::async {
namespace {

asio::awaitable<void>
note_thread(std::shared_ptr<std::vector<std::thread::id>> seen, std::size_t i) {
  (*seen)[i] = std::this_thread::get_id();
  co_return;
}

// The parent's thread and where each of `n` children it spawned ran; `pinned`:
// the set's handle is pinned (to the parent's worker, as a pinned handle made
// there is).
struct Placement {
  std::thread::id parent;
  std::vector<std::thread::id> children;
};

asio::awaitable<Placement> spawn_children(bool here, bool pinned,
                                          std::size_t n) {
  Placement p;
  p.parent = std::this_thread::get_id();
  auto rt = RuntimeHandle::current();
  EXPECT_TRUE(rt.has_value());
  auto seen = std::make_shared<std::vector<std::thread::id>>(n);
  TaskSet set(pinned ? rt->pinned() : *rt);
  for (std::size_t i = 0; i < n; ++i) {
    if (here) {
      set.spawn_here(note_thread(seen, i));
    } else {
      set.spawn(note_thread(seen, i));
    }
  }
  co_await set.wait_idle();
  p.children = *seen;
  co_return p;
}

TEST(TaskSetSpawnHere, ChildrenRunOnTheCallingWorker) {
  auto rt = testing::make_runtime(2);
  struct Case {
    bool here, pinned;
    const char *name;
  };
  for (const Case c : {Case{true, false, "spawn_here"},
                       Case{true, true, "spawn_here, pinned set"},
                       Case{false, false, "spawn"}}) {
    SCOPED_TRACE(c.name);
    const Placement p = rt->block_on(spawn_children(c.here, c.pinned, 8));
    std::size_t on_parent = 0;
    for (const auto &t : p.children)
      on_parent += t == p.parent;
    if (c.here) {
      EXPECT_EQ(on_parent, 8u);
    } else {
      // The parent's worker has a live task (the parent): the other worker,
      // idle, takes children too.
      EXPECT_LT(on_parent, 8u);
    }
  }
}

TEST(TaskSetSpawnHere, OffTheRunTimesWorkersItSpawnsAsSpawnDoes) {
  auto rt = testing::make_runtime(2);
  TaskSet set(rt->handle());
  auto seen = std::make_shared<std::vector<std::thread::id>>(4);
  for (std::size_t i = 0; i < 4; ++i)
    set.spawn_here(note_thread(seen, i));
  rt->block_on(set.wait_idle());
  for (const auto &t : *seen) {
    EXPECT_NE(t, std::thread::id());
    EXPECT_NE(t, std::this_thread::get_id());
  }
}

} // namespace
} // namespace base::async
