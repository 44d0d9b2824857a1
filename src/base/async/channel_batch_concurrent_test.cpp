// Channel calls that move many values per lock: order, cuts at capacity, closing while waiting, many senders.
#include "base/async/channel.hpp"

#include "base/async/notify.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

namespace base::async {
namespace {

using testing::first_of;
using testing::make_runtime;

// Consecutive ints beginning with `from`: iota(5, 3) gives 5, 6, 7. `count` must not be negative,
// because the cast to size_t would turn it into a huge length.
std::vector<int> iota(int from, int count) {
  std::vector<int> v(static_cast<size_t>(count));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Move-only values whose state shows what happened to them: a moved-from unique_ptr is null, so
// the tests can tell a queued element from one that was left alone.
std::vector<std::unique_ptr<int>> boxes(int from, int count) {
  std::vector<std::unique_ptr<int>> v;
  for (int i = 0; i < count; ++i) v.push_back(std::make_unique<int>(from + i));
  return v;
}

// Runs each case on a fresh channel and checks both sides: the caller's vector has nulls exactly
// where values were queued, and the receiver gets those values after the preload.
TEST(ChannelBatch, TrySendManyQueuesWhatFitsAndLeavesTheRest) {
  struct Case {
    const char* name;
    size_t capacity;  // 0: unbounded
    int preload;
    int batch;
    bool drop_receiver;
    std::optional<size_t> queued;  // nullopt: Closed
  };
  // For "cut at capacity", 4 slots less 1 preloaded leave room for 3 of the 6. A full channel and
  // an empty batch both give a count of 0, not an error; only the closed channel gives one.
  const Case cases[] = {
      {"all fit", 8, 0, 5, false, 5},
      {"exactly the room", 8, 3, 5, false, 5},
      {"cut at capacity", 4, 1, 6, false, 3},
      {"full", 4, 4, 3, false, 0},
      {"empty batch", 4, 0, 0, false, 0},
      {"unbounded takes all", 0, 100, 1000, false, 1000},
      {"receiver gone", 4, 0, 3, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capacity 0 has to go to unbounded_channel, since channel(0) would be raised to a bound of 1.
    auto [tx, rx] = c.capacity ? channel<std::unique_ptr<int>>(c.capacity) : unbounded_channel<std::unique_ptr<int>>();
    for (int i = 0; i < c.preload; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(-1)).has_value());
    if (c.drop_receiver) rx.reset();
    auto values = boxes(0, c.batch);
    auto r = tx.try_send_many(values);
    if (!c.queued) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ChannelErrorKind::Closed);
      for (int i = 0; i < c.batch; ++i) ASSERT_TRUE(values[i] && *values[i] == i) << i;  // untouched
      continue;
    }
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(*r, *c.queued);
    // Null exactly below the returned count: with 3 of 6 queued, indexes 0 to 2 are null and 3 to
    // 5 still own their ints.
    for (int i = 0; i < c.batch; ++i) EXPECT_EQ(values[i] == nullptr, static_cast<size_t>(i) < *r) << i;
    for (size_t i = *r; i < values.size(); ++i) EXPECT_EQ(*values[i], static_cast<int>(i));
    // What was queued follows the preload, in order.
    std::vector<std::unique_ptr<int>> got;
    while (auto v = rx.try_recv()) got.push_back(std::move(*v));
    ASSERT_EQ(got.size(), c.preload + *r);
    for (size_t i = 0; i < *r; ++i) EXPECT_EQ(*got[c.preload + i], static_cast<int>(i));
  }
}

// One queue is drained by batched and single receives in turn, so the expected counts depend on
// the order of the calls.
TEST(ChannelBatch, TryRecvManyTakesUpToMaxInOrderThenTellsEmptyFromClosed) {
  auto [tx, rx] = channel<int>(16);
  auto values = iota(0, 10);
  ASSERT_EQ(tx.try_send_many(values).value(), 10u);
  std::vector<int> out = {-1};  // appended to, never replaced
  EXPECT_EQ(rx.try_recv_many(out, 4).value(), 4u);
  // Six values are still queued here. Asking for none gives Empty even so, and must neither take a
  // value nor touch `out`.
  EXPECT_EQ(rx.try_recv_many(out, 0).error().kind(), ChannelErrorKind::Empty);  // nothing asked for
  EXPECT_EQ(rx.try_recv().value(), 4);  // single receives see the same queue
  // The batch took 0 to 3 and the single receive took 4, so 5 to 9 remain: a `max` above the queue
  // size is cut to 5. The 4 is therefore absent from `out` below.
  EXPECT_EQ(rx.try_recv_many(out, 100).value(), 5u);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3, 5, 6, 7, 8, 9}));
  EXPECT_EQ(rx.try_recv_many(out, 4).error().kind(), ChannelErrorKind::Empty);
  ASSERT_TRUE(tx.try_send(10).has_value());
  tx.reset();  // closed, one value left
  // Closing does not hide what is queued: the value 10 still arrives, and only the next call
  // reports Closed.
  EXPECT_EQ(rx.try_recv_many(out, 4).value(), 1u);
  EXPECT_EQ(out.back(), 10);
  EXPECT_EQ(rx.try_recv_many(out, 4).error().kind(), ChannelErrorKind::Closed);
}

// A sender whose batch is larger than the channel waits for room as the receiver drains in batches of any size:
// the receiver sees every value once, in order.
TEST(ChannelBatch, SendManyLargerThanTheChannelArrivesWholeAndInOrder) {
  struct Case {
    size_t capacity;
    int batch;
    size_t recv_max;
  };
  // The last case is the reverse of the others: 5 values fit into 16 slots at once, and the
  // receive limit is above both.
  const Case cases[] = {{1, 50, 1}, {3, 100, 2}, {4, 1000, 7}, {64, 1000, 64}, {16, 5, 100}};
  auto rt = make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.batch << " " << c.recv_max);
    auto [tx, rx] = channel<int>(c.capacity);
    // The lambda captures nothing and gets its data as parameters, which live in the coroutine
    // frame; captures would die with the temporary lambda while the task may still run. Moving
    // `tx` in also makes it the only sender, so the channel closes once the task is done and the
    // receive loop can end.
    auto sender = rt->spawn([](Sender<int> tx, int batch) -> asio::awaitable<size_t> {
      auto values = iota(0, batch);
      co_return co_await tx.send_many(values);
    }(std::move(tx), c.batch));
    auto got = rt->block_on([](Receiver<int>& rx, size_t max, size_t capacity) -> asio::awaitable<std::vector<int>> {
      std::vector<int> got;
      for (;;) {
        const size_t before = got.size();
        const size_t n = co_await rx.recv_many(got, max);
        if (n == 0) break;
        EXPECT_EQ(got.size(), before + n);
        // A batch is taken under one lock, so it can't exceed what the queue holds at that moment:
        // with capacity 4 and a limit of 7, at most 4.
        EXPECT_LE(n, std::min(max, capacity));
      }
      co_return got;
    }(rx, c.recv_max, c.capacity));
    EXPECT_EQ(got, iota(0, c.batch));
    auto sent = rt->block_on(sender.join());
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, static_cast<size_t>(c.batch));
  }
}

// The task works on the test's own vector by reference, so the elements may be inspected only
// after the join.
TEST(ChannelBatch, SendManyStopsWhenTheReceiverGoesAndKeepsWhatWasNotQueued) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<std::unique_ptr<int>>(2);
  auto values = boxes(0, 5);
  auto sender = rt->spawn([](Sender<std::unique_ptr<int>> tx,
                             std::vector<std::unique_ptr<int>>& values) -> asio::awaitable<size_t> {
    co_return co_await tx.send_many(values);  // two fit; the call then waits for room
  }(std::move(tx), values));
  // Once both are queued the sender is waiting or about to; dropping the receiver ends the wait either way.
  while (rx.size() < 2) rt->block_on(testing::yield_now());
  // Closes the channel and discards the two queued values. The sender finds `closed` on its next
  // look and returns the 2 it had counted, leaving elements 2 to 4 in place.
  rx.reset();
  auto sent = rt->block_on(sender.join());
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 2u);
  EXPECT_EQ(values[0], nullptr);
  EXPECT_EQ(values[1], nullptr);
  for (int i = 2; i < 5; ++i) ASSERT_TRUE(values[i] && *values[i] == i) << i;
}

// The reset may come before the receiver parks or after. Either way the result is 0: it sees the
// closed, empty queue under the lock, or it is woken by the close and looks again.
TEST(ChannelBatch, RecvManyWaitingEndsWithNothingWhenTheLastSenderGoes) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(4);
  auto receiver = rt->spawn([](Receiver<int> rx) -> asio::awaitable<size_t> {
    std::vector<int> out;
    const size_t n = co_await rx.recv_many(out, 8);
    EXPECT_TRUE(out.empty());
    co_return n;
  }(std::move(rx)));
  tx.reset();
  auto n = rt->block_on(receiver.join());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(ChannelBatch, ACancelledSendManyLeavesTheChannelUsable) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(2);
  std::vector<int> first = {1, 2};
  ASSERT_EQ(tx.try_send_many(first).value(), 2u);
  Notify other;
  std::vector<int> values = {3, 4, 5};
  // Given before the select starts, so the second branch can finish while the first is stuck on
  // the full channel. The test relies on the notification being kept until then.
  other.notify_one();
  const int which = rt->block_on(first_of(
      [](Sender<int>& tx, std::vector<int>& values) -> asio::awaitable<void> {
        (void)co_await tx.send_many(values);
        ADD_FAILURE() << "the channel had no room";
      }(tx, values),
      other.notified()));
  EXPECT_EQ(which, 1);
  // With no room, send_many moved nothing before it parked, so the abandoned call leaves the whole
  // batch with the caller.
  EXPECT_EQ(values, (std::vector<int>{3, 4, 5}));
  std::vector<int> out;
  EXPECT_EQ(rx.try_recv_many(out, 10).value(), 2u);
  // Draining 1 and 2 freed two slots, so 3 and 4 go in and 5 stays behind.
  EXPECT_EQ(tx.try_send_many(values).value(), 2u);
  EXPECT_EQ(rx.try_recv_many(out, 10).value(), 2u);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(values[2], 5);
}

// Senders mixing single and batched sends park on a small channel; a receiver taking batches must wake enough of
// them for the room it makes (a lost wake-up would hang here, and the test's time-out catches it).
TEST(ChannelBatch, ManySendersAndBatchedReceivesKeepEachSendersOrder) {
  auto rt = make_runtime();
  constexpr int kSenders = 6;
  constexpr int kEach = 600;
  auto [tx, rx] = channel<std::pair<int, int>>(5);
  for (int s = 0; s < kSenders; ++s) {
    rt->spawn([](Sender<std::pair<int, int>> tx, int s) -> asio::awaitable<void> {
      int i = 0;
      int size = 1;
      while (i < kEach) {
        std::vector<std::pair<int, int>> batch;
        // Sizes run 1 to 9, which is 45 values a round; 600 is 13 rounds and then 1+2+3+4+5.
        // Batches of 6 or more can't fit into 5 slots, so they are queued in parts and other
        // senders' values may come between.
        for (int k = 0; k < size && i < kEach; ++k) batch.emplace_back(s, i++);
        if (batch.size() == 1) {
          EXPECT_TRUE((co_await tx.send(batch[0])).has_value());
        } else {
          EXPECT_EQ(co_await tx.send_many(batch), batch.size());
        }
        size = size % 9 + 1;  // 1 .. 9, more than the channel holds
      }
    }(tx, s));
  }
  // Each task holds its own copy. Without dropping this one the sender count would never reach 0,
  // and the receive loop would wait forever.
  tx.reset();
  std::map<int, int> next;
  const int total = rt->block_on([](Receiver<std::pair<int, int>>& rx,
                                    std::map<int, int>& next) -> asio::awaitable<int> {
    int n = 0;
    std::vector<std::pair<int, int>> got;
    for (size_t max = 1;; max = max % 4 + 1) {
      got.clear();
      // Alternate waiting receives with receives of what is there.
      size_t taken = 0;
      // Empty and Closed both lead to the waiting call, which sorts them out: it waits on an open
      // channel and gives 0 on a closed, empty one. As `max` runs from 1 to 4, 0 can mean nothing
      // else.
      if (auto r = rx.try_recv_many(got, max)) {
        taken = *r;
      } else {
        taken = co_await rx.recv_many(got, max);
        if (taken == 0) break;
      }
      EXPECT_LE(taken, max);
      for (const auto& [s, i] : got) {
        // A sender's entry starts at 0 on first use, so a lost, repeated or swapped value breaks
        // the match.
        EXPECT_EQ(next[s], i);  // per-sender order
        next[s] = i + 1;
        ++n;
      }
    }
    co_return n;
  }(rx, next));
  EXPECT_EQ(total, kSenders * kEach);
  EXPECT_TRUE(rx.is_closed_and_empty());
}

}  // namespace
}  // namespace base::async
