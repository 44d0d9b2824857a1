// Bounded and unbounded channels: closing, full versus closed, waiting senders, many senders, cancel safety.
#include "base/async/channel.hpp"

#include "base/async/notify.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace base::async {
namespace {

using testing::first_of;
using testing::make_runtime;

// Empty and Closed are told apart by the same call on an empty queue, once before the close and
// once after draining.
TEST(Channel, ClosedAndEmptyOnlyAfterDraining) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(4);
  ASSERT_EQ(rx.try_recv().error().kind(), ChannelErrorKind::Empty);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  tx.reset();  // the last sender: the channel closes
  EXPECT_TRUE(rx.is_closed());
  // Three values are still queued, so recv has more to give although sending is over.
  EXPECT_FALSE(rx.is_closed_and_empty());
  std::vector<int> got;
  rt->block_on([](Receiver<int>& rx, std::vector<int>& got) -> asio::awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }(rx, got));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(rx.is_closed_and_empty());
  EXPECT_EQ(rx.try_recv().error().kind(), ChannelErrorKind::Closed);
}

// The values are move-only, so a rejected one can only come back by being moved into the error.
TEST(Channel, TrySendTellsFullFromClosedAndHandsTheValueBack) {
  struct Case {
    const char* name;
    std::size_t capacity;  // 0: unbounded
    int preload;
    bool drop_receiver;
    std::optional<ChannelErrorKind> expected;
  };
  // In "full and receiver gone" Closed must win: try_send looks at `closed` before it looks for
  // room, and dropping the receiver empties the queue as well.
  const Case cases[] = {
      {"room left", 2, 1, false, std::nullopt},
      {"full", 2, 2, false, ChannelErrorKind::Full},
      {"receiver gone", 2, 0, true, ChannelErrorKind::Closed},
      {"full and receiver gone", 1, 1, true, ChannelErrorKind::Closed},
      {"unbounded never full", 0, 1000, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = c.capacity ? channel<std::unique_ptr<int>>(c.capacity) : unbounded_channel<std::unique_ptr<int>>();
    for (int i = 0; i < c.preload; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(i)).has_value());
    if (c.drop_receiver) rx.reset();
    auto value = std::make_unique<int>(42);
    // Kept to compare addresses later; equal contents alone would not show that the same object
    // came back.
    int* raw = value.get();
    auto r = tx.try_send(std::move(value));
    if (!c.expected) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), *c.expected);
    EXPECT_EQ(r.error().value.get(), raw);  // the very value came back
    EXPECT_EQ(r.error().full(), *c.expected == ChannelErrorKind::Full);
  }
}

// Four senders compete for 3 slots, so sends have to park and each receive must wake one. Values
// of different senders may mix in any order; only the order within one sender is checked.
TEST(Channel, ManySendersWaitForRoomAndKeepTheirOrder) {
  auto rt = make_runtime();
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  auto [tx, rx] = channel<std::pair<int, int>>(3);
  for (int s = 0; s < kSenders; ++s) {
    rt->spawn([](Sender<std::pair<int, int>> tx, int s) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE((co_await tx.send({s, i})).has_value());
    }(tx, s));
  }
  // Leaves the tasks' copies as the only senders, so recv gives nullopt after the last task ends
  // and the loop stops.
  tx.reset();
  std::map<int, int> next;
  int total = rt->block_on([](Receiver<std::pair<int, int>>& rx, std::map<int, int>& next) -> asio::awaitable<int> {
    int n = 0;
    while (auto v = co_await rx.recv()) {
      // Waiting senders may have refilled the slot just freed, so the size can be 3 again, but not
      // more.
      EXPECT_LE(rx.size(), 3u);
      EXPECT_EQ(next[v->first], v->second);  // per-sender order
      next[v->first] = v->second + 1;
      ++n;
    }
    co_return n;
  }(rx, next));
  EXPECT_EQ(total, kSenders * kEach);
  EXPECT_TRUE(rx.is_closed_and_empty());
}

// Closing depends on the count alone: resetting the original takes it from 2 to 1 and the copy can
// still send; resetting the copy takes it to 0.
TEST(Channel, ChannelStaysOpenUntilTheLastSenderCopyIsGone) {
  auto [tx, rx] = channel<int>(2);
  Sender<int> copy = tx;
  EXPECT_EQ(rx.sender_count(), 2u);
  tx.reset();
  EXPECT_FALSE(rx.is_closed());
  ASSERT_TRUE(copy.try_send(7).has_value());
  copy.reset();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error().kind(), ChannelErrorKind::Closed);
}

TEST(Channel, WaitingSendFailsAndHandsBackWhenTheReceiverGoes) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
  // Carries the outcome out of the task: the int handed back with a Closed error, or an empty
  // optional if the send ended in another way.
  auto [done_tx, done_rx] = channel<std::optional<int>>(1);
  rt->spawn([](Sender<std::unique_ptr<int>> tx, Sender<std::optional<int>> done) -> asio::awaitable<void> {
    auto r = co_await tx.send(std::make_unique<int>(2));  // waits: the channel is full
    std::optional<int> back;
    if (!r && r.error().closed()) back = *r.error().value;
    done.try_send(back);
  }(std::move(tx), std::move(done_tx)));
  // The task may not have reached its send yet. It gets Closed in both orders, either on its first
  // look or after being woken.
  rx.reset();
  auto back = rt->block_on(done_rx.recv());
  ASSERT_TRUE(back.has_value());
  // The outer optional comes from recv and says that a report arrived; the inner one holds the
  // value handed back, hence two dereferences.
  EXPECT_EQ(**back, 2);
}

TEST(Channel, SenderClosedCompletesWhenTheReceiverCloses) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(1);
  // The task gets a copy and the test keeps its own sender, so the count can't close the channel;
  // only rx.close() below can.
  auto h = rt->spawn([](Sender<int> tx) -> asio::awaitable<void> {
    co_await tx.closed();
    EXPECT_TRUE(tx.is_closed());
  }(tx));
  rx.close();
  EXPECT_TRUE(rt->block_on(h.join()).has_value());
  EXPECT_EQ(tx.try_send(1).error().kind(), ChannelErrorKind::Closed);
}

TEST(Channel, CancelledWaitsInASelectLeaveTheChannelUsable) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(4);
  Notify other;
  // Each round abandons two waits, one in ready() and one in recv(), so a waiter left behind would
  // pile up over the 50 rounds.
  for (int round = 0; round < 50; ++round) {
    // The other branch wins; the receive side is cancelled and must leave the channel as it was.
    other.notify_one();
    int which = rt->block_on(first_of(rx.ready(), other.notified()));
    EXPECT_EQ(which, 1);
    other.notify_one();
    which = rt->block_on(first_of(
        [](Receiver<int>& rx) -> asio::awaitable<void> { EXPECT_FALSE(co_await rx.recv()); }(rx),
        other.notified()));
    EXPECT_EQ(which, 1);
  }
  ASSERT_TRUE(tx.try_send(5).has_value());
  // Every notification was used up by the branch that won its round, so now only the queued value
  // can finish the select. ready() takes nothing, which is why try_recv still finds the 5.
  EXPECT_EQ(rt->block_on(first_of(rx.ready(), other.notified())), 0);
  EXPECT_EQ(rx.try_recv().value(), 5);
}

}  // namespace
}  // namespace base::async
