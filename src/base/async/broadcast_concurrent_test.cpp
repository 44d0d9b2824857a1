// Broadcast channels: every receiver gets every value, a slow one gets Lagged(n) once, closing, no receivers.
#include "base/async/broadcast.hpp"

#include "base/async/channel.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::async {
namespace {

using testing::make_runtime;

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  auto rt = make_runtime();
  auto [tx, first] = broadcast<int>(16);
  constexpr int kReceivers = 4, kValues = 2000;
  std::vector<BroadcastReceiver<int>> rxs;
  rxs.push_back(std::move(first));
  for (int i = 1; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  auto [sums_tx, sums_rx] = channel<long>(kReceivers);
  for (auto& rx : rxs) {
    rt->spawn([](BroadcastReceiver<int> rx, Sender<long> out) -> asio::awaitable<void> {
      long sum = 0;
      int expected = 0;
      for (;;) {
        auto v = co_await rx.recv();
        if (!v) {
          // Lagging is allowed under load; what arrives stays in order.
          if (v.error().lagged()) {
            expected += static_cast<int>(v.error().missed());
            continue;
          }
          break;
        }
        EXPECT_EQ(*v, expected++);
        sum += *v;
      }
      out.try_send(expected);
    }(std::move(rx), sums_tx));
  }
  sums_tx.reset();
  rt->spawn([](BroadcastSender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < kValues; ++i) tx.send(i);
    co_return;  // the last sender goes: receivers see Closed after the last value
  }(std::move(tx)));
  int ended = 0;
  while (auto n = rt->block_on(sums_rx.recv())) {
    EXPECT_EQ(*n, kValues);  // every receiver accounted for every value, received or reported missed
    ++ended;
  }
  EXPECT_EQ(ended, kReceivers);
}

TEST(Broadcast, ASlowReceiverGetsLaggedOnceWithTheNumberMissedThenTheOldestHeld) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag
  };
  for (const Case& c : {Case{4, 4, 0}, Case{4, 5, 1}, Case{4, 11, 7}, Case{1, 3, 2}}) {
    SCOPED_TRACE(c.sent);
    auto [tx, slow] = broadcast<int>(c.capacity);
    auto fast = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) {
      ASSERT_EQ(tx.send(i).value(), 2u);  // two receivers got it
      EXPECT_EQ(fast.try_recv().value(), i);  // a receiver that keeps up never lags
    }
    auto first = slow.try_recv();
    int next = 0;
    if (c.missed) {
      ASSERT_FALSE(first.has_value());
      EXPECT_TRUE(first.error().lagged());
      EXPECT_EQ(first.error().missed(), c.missed);
      next = static_cast<int>(c.missed);
    } else {
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(*first, 0);
      next = 1;
    }
    for (; next < c.sent; ++next) EXPECT_EQ(slow.try_recv().value(), next);  // no second Lagged
    EXPECT_EQ(slow.try_recv().error().kind(), BroadcastErrorKind::Empty);
  }
}

TEST(Broadcast, ClosedAfterTheLastSenderAndHandBackWithoutReceivers) {
  auto rt = make_runtime();
  auto [tx, rx] = broadcast<std::string>(2);
  auto copy = tx;
  ASSERT_TRUE(tx.send("a").has_value());
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error().kind(), BroadcastErrorKind::Empty);  // a sender copy is still there
  copy.send("b");
  copy.reset();
  EXPECT_EQ(rt->block_on(rx.recv()).value(), "b");
  auto end = rt->block_on(rx.recv());
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind(), BroadcastErrorKind::Closed);

  auto [tx2, rx2] = broadcast<std::string>(2);
  rx2.reset();  // no receiver left: the value comes back
  EXPECT_EQ(tx2.receiver_count(), 0u);
  auto back = tx2.send("lost?");
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), "lost?");
  auto late = tx2.subscribe();  // a receiver subscribed now sees only later values
  ASSERT_TRUE(tx2.send("c").has_value());
  EXPECT_EQ(late.try_recv().value(), "c");
}

}  // namespace
}  // namespace base::async
