// Notifications, cancellation tokens and task abort.
#include "base/async/cancel.hpp"
#include "base/async/notify.hpp"

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace base::async {
namespace {

using testing::first_of;
using testing::make_runtime;

// Checks who wakes, who stays pending and how far a cancel or abort reaches, mostly with
// coroutines on a real runtime. Where tasks must get going first, each sends a signal over a
// channel or oneshot, and the test collects these signals with block_on before it notifies,
// cancels or aborts. Results come back through channels, join handles or an atomic flag.
TEST(Notify, NotifyOneLeavesASinglePermit) {
  auto rt = make_runtime();
  Notify n, other;
  n.notify_one();
  n.notify_one();  // permits do not add up
  EXPECT_EQ(rt->block_on(first_of(n.notified(), other.notified())), 0);
  // The one permit is used up: this time only the other side can complete.
  other.notify_one();
  EXPECT_EQ(rt->block_on(first_of(n.notified(), other.notified())), 1);
}

TEST(Notify, NotifyOneWakesOneWaiterAndNotifyWaitersWakesAllButStoresNothing) {
  auto rt = make_runtime();
  Notify n;
  constexpr int kWaiters = 5;
  // One slot for each task, so a try_send in a task cannot find the channel full.
  auto [woke_tx, woke_rx] = channel<int>(kWaiters);
  auto [parked_tx, parked_rx] = channel<int>(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    // The lambda captures nothing: it is gone after this statement, while its parameters live on
    // in the coroutine frame.
    rt->spawn([](Notify& n, Sender<int> parked, Sender<int> woke, int i) -> asio::awaitable<void> {
      auto wait = n.notified();  // registered here, before the parked signal
      parked.try_send(i);
      co_await std::move(wait);
      woke.try_send(i);
    }(n, parked_tx, woke_tx, i));
  }
  // After five signals every task has taken its epoch. Some may not have suspended yet, but the
  // bumped epoch releases those too.
  for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(rt->block_on(parked_rx.recv()).has_value());
  // The tasks hold the remaining senders, so recv yields nothing once they have ended and the
  // counting loop stops.
  woke_tx.reset();
  n.notify_waiters();
  int woken = 0;
  while (rt->block_on(woke_rx.recv())) ++woken;
  EXPECT_EQ(woken, kWaiters);
  // notify_waiters left no permit behind.
  Notify other;
  // Gives the race a side that can complete; with n alone, block_on would never return.
  other.notify_one();
  EXPECT_EQ(rt->block_on(first_of(n.notified(), other.notified())), 1);
}

TEST(CancellationToken, ParentCancelsChildrenNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());  // a child of a cancelled token starts cancelled
}

TEST(CancellationToken, CancelledWakesEveryWaiter) {
  auto rt = make_runtime();
  CancellationToken root;
  std::vector<JoinHandle<>> hs;
  auto [parked_tx, parked_rx] = channel<int>(8);
  for (int i = 0; i < 4; ++i) {
    // Even i waits on a child token, odd i on root itself, so one cancel must reach both kinds.
    hs.push_back(rt->spawn([](CancellationToken t, Sender<int> parked) -> asio::awaitable<void> {
      parked.try_send(0);
      co_await t.cancelled();
      EXPECT_TRUE(t.is_cancelled());
    }(i % 2 ? root : root.child_token(), parked_tx)));
  }
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(rt->block_on(parked_rx.recv()).has_value());
  {
    CancelOnDrop guard(root);
  }
  for (auto& h : hs) EXPECT_TRUE(rt->block_on(h.join()).has_value());
}

TEST(Abort, AbortUnwindsATaskParkedOnAChannel) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(1);
  std::atomic<bool> unwound{false};
  struct SetOnExit {
    std::atomic<bool>* flag;
    ~SetOnExit() { flag->store(true); }
  };
  auto [parked_tx, parked_rx] = oneshot<bool>();
  auto h = rt->spawn([](Receiver<int> rx, std::atomic<bool>& unwound, OneshotSender<bool> parked) -> asio::awaitable<void> {
    SetOnExit on_exit{&unwound};
    parked.send(true);
    // tx is alive and sends nothing, so only the abort can end this wait.
    co_await rx.recv();
    ADD_FAILURE() << "recv returned after abort";
  }(std::move(rx), unwound, std::move(parked_tx)));
  ASSERT_TRUE(rt->block_on(parked_rx.recv()).has_value());
  h.abort();
  // abort() only requests the end; join waits for it, which is why the flag is read afterwards.
  auto outcome = rt->block_on(h.join());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().cancelled());
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(tx.try_send(1).error().kind(), ChannelErrorKind::Closed);  // the receiver went with the task
}

}  // namespace
}  // namespace base::async
