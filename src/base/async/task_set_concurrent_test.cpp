// Task sets and trackers: outcomes, waiting until idle, ordered shutdown, abort on drop, run-time shutdown.
#include "base/async/task_set.hpp"

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/notify.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace base::async {
namespace {

using testing::first_of;
using testing::make_runtime;

// Drives task sets, trackers and run-time shutdown from the test thread through block_on, with
// tasks parked on gates so that the test decides when each may end. Oneshot senders open single
// gates, while waits that nothing completes leave abort or shutdown as the only way out. Where a
// wait must not complete, it is raced against an already notified Notify, and index 1 shows that
// the wait lost.
asio::awaitable<void> wait_for(OneshotReceiver<int> rx) { co_await rx.recv(); }

// Tasks are spawned as 1, 2, 3 but made to end as 2, 1, 3, so the outcomes must come as Panicked,
// Completed, Cancelled.
TEST(TaskSet, JoinNextGivesEachOutcomeInFinishingOrder) {
  auto rt = make_runtime();
  TaskSet set(rt->handle());
  auto [go1_tx, go1_rx] = oneshot<int>();
  auto [go2_tx, go2_rx] = oneshot<int>();
  set.spawn(wait_for(std::move(go1_rx)));
  // The gate is a parameter, not a capture: parameters live in the coroutine's frame, while the
  // closure is a temporary that dies after this statement.
  set.spawn([](OneshotReceiver<int> go) -> asio::awaitable<void> {
    co_await go.recv();
    throw std::runtime_error("boom");
  }(std::move(go2_rx)));
  auto parked = set.spawn([]() -> asio::awaitable<void> {
    Notify never;
    co_await never.notified();
  }());
  EXPECT_EQ(set.size(), 3u);
  go2_tx.send(1);
  auto first = rt->block_on(set.join_next());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, TaskOutcomeKind::Panicked);
  EXPECT_EQ(first->text, "boom");
  go1_tx.send(1);
  auto second = rt->block_on(set.join_next());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, TaskOutcomeKind::Completed);
  parked.abort();
  auto third = rt->block_on(set.join_next());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->kind, TaskOutcomeKind::Cancelled);
  EXPECT_FALSE(rt->block_on(set.join_next()).has_value());
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, WaitIdleCompletesOnlyWhenNoTaskRuns) {
  auto rt = make_runtime();
  TaskSet set(rt->handle());
  std::vector<OneshotSender<int>> gates;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = oneshot<int>();
    gates.push_back(std::move(tx));
    set.spawn(wait_for(std::move(rx)));
  }
  Notify other;
  for (int i = 0; i < 3; ++i) {
    // Notified before the select starts, so the test relies on the notification being kept for the
    // later notified().
    other.notify_one();
    EXPECT_EQ(rt->block_on(first_of(set.wait_idle(), other.notified())), 1);  // tasks still run
    // Opened only after the check, so at least 3, 2 and then 1 tasks still run when the three
    // checks are made.
    gates[i].send(i);
  }
  rt->block_on(set.wait_idle());
  EXPECT_EQ(set.running(), 0u);
  EXPECT_EQ(set.size(), 3u);  // outcomes wait for join_next
}

TEST(TaskSet, DroppingTheSetAbortsItsTasks) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(1);
  // Declared outside the block so that the task can still be joined once its set is gone.
  JoinHandle<> h;
  {
    TaskSet set(rt->handle());
    h = set.spawn([](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)));
  }
  EXPECT_TRUE(rt->block_on(h.join()).error().cancelled());
}

TEST(TaskSet, ShutdownAbortsTheRunningTasksAndDropsTheFinishedOnes) {
  auto rt = make_runtime();
  // The three opened gates race with the abort in shutdown(), so rounds can take different orders;
  // the checks hold for each of them.
  for (int round = 0; round < 40; ++round) {
    TaskSet set(rt->handle());
    // Tasks hold a reference to this local, so all six must have ended before the round does.
    std::atomic<int> ended{0};
    auto counted = [](std::atomic<int>& ended, OneshotReceiver<int> gate) -> asio::awaitable<void> {
      struct OnEnd {
        std::atomic<int>& ended;
        // Runs on a normal return and on an abort's unwinding alike, hence the expected total of
        // 6.
        ~OnEnd() { ended.fetch_add(1); }
      } on_end{ended};
      co_await gate.recv();
    };
    std::vector<OneshotSender<int>> gates;
    for (int i = 0; i < 6; ++i) {
      auto [tx, rx] = oneshot<int>();
      gates.push_back(std::move(tx));
      set.spawn(counted(ended, std::move(rx)));
    }
    for (int i = 0; i < 3; ++i) gates[i].send(1);  // these finish; the other three wait until aborted
    rt->block_on(set.shutdown());
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(ended.load(), 6);
    rt->block_on(set.shutdown());  // nothing left: returns at once
    EXPECT_FALSE(rt->block_on(set.join_next()).has_value());
  }
}

TEST(TaskTracker, OrderedShutdownClosesCancelsAndWaits) {
  auto rt = make_runtime();
  TaskTracker tracker(rt->handle());
  std::mutex mu;
  std::vector<std::string> log;
  // Locks because tasks on several workers may log at the same time.
  auto note = [&](std::string s) {
    std::lock_guard l(mu);
    log.push_back(std::move(s));
  };
  auto [parked_tx, parked_rx] = channel<int>(4);
  for (int i = 0; i < 3; ++i) {
    tracker.spawn([](CancellationToken t, Sender<int> parked, decltype(note)& note, int i) -> asio::awaitable<void> {
      parked.try_send(i);
      co_await t.cancelled();
      note("task " + std::to_string(i) + " flushed");  // winds down on its own
    }(tracker.token(), parked_tx, note, i));
  }
  // Three messages prove that each task has started before the tracker is shut down.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt->block_on(parked_rx.recv()).has_value());
  // Not closed: wait() does not complete even though the tasks could be cancelled.
  Notify other;
  other.notify_one();
  EXPECT_EQ(rt->block_on(first_of(tracker.wait(), other.notified())), 1);
  rt->block_on(tracker.shutdown());
  note("shutdown done");
  EXPECT_TRUE(tracker.is_closed());
  EXPECT_TRUE(tracker.empty());
  // Three flush lines plus the final one; the last place of "shutdown done" shows that shutdown()
  // waited for every flush.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back(), "shutdown done");
}

TEST(TaskTracker, ClosedEmptyTrackerIsDoneAtOnce) {
  auto rt = make_runtime();
  TaskTracker tracker(rt->handle());
  tracker.spawn([]() -> asio::awaitable<void> { co_return; }());
  // The task may end before or after this call: close() wakes the waiters in the first case, the
  // finish hook in the second.
  tracker.close();
  rt->block_on(tracker.wait());
  EXPECT_TRUE(tracker.empty());
}

TEST(Runtime, ShutdownAbortsParkedTasksAndRefusesNewOnes) {
  auto rt = make_runtime();
  std::atomic<int> unwound{0};
  struct CountOnExit {
    std::atomic<int>* n;
    ~CountOnExit() { n->fetch_add(1); }
  };
  auto [tx, rx] = channel<int>(1);
  auto [parked_tx, parked_rx] = channel<int>(4);
  std::vector<JoinHandle<>> hs;
  for (int i = 0; i < 4; ++i) {
    hs.push_back(rt->spawn([](Sender<int> tx, Sender<int> parked, std::atomic<int>& n) -> asio::awaitable<void> {
      // Built before the message is sent, so four received messages mean four counters that
      // shutdown must unwind.
      CountOnExit c{&n};
      parked.try_send(0);
      co_await tx.closed();  // never, while the test holds the receiver
    }(tx, parked_tx, unwound)));
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rt->block_on(parked_rx.recv()).has_value());
  rt->shutdown();
  // Read right after shutdown() returns, so it must have waited for the frames to unwind, not just
  // asked them to stop.
  EXPECT_EQ(unwound.load(), 4);
  EXPECT_EQ(rt->live_tasks(), 0u);
  for (auto& h : hs) EXPECT_TRUE(h.is_finished());
  auto late = rt->spawn([]() -> asio::awaitable<void> { co_return; }());
  // Checked without waiting: a handle from a stopped run time must already count as finished.
  EXPECT_TRUE(late.is_finished());
}

}  // namespace
}  // namespace base::async
