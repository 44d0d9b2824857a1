// Keyed merges of streams and fixed-priority selects.
#include "base/async/deadline_arm.hpp"
#include "base/async/merge.hpp"
#include "base/async/select.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace base::async {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;

TEST(StreamMerge, SourcesAddedAndRemovedWhileTheOwnerWaits) {
  auto rt = make_runtime();
  StreamMerge<std::string, int> merge;
  auto [seen_tx, seen_rx] = channel<std::pair<std::string, std::optional<int>>>(16);
  auto [waiting_tx, waiting_rx] = channel<int>(16);
  // The owner: reports every result of next(); says when it is about to wait.
  auto owner = rt->spawn([](StreamMerge<std::string, int>& merge, Sender<std::pair<std::string, std::optional<int>>> seen,
                            Sender<int> waiting) -> asio::awaitable<void> {
    for (;;) {
      waiting.try_send(0);
      auto k = co_await merge.next();
      seen.try_send({k.key, k.item});
    }
  }(merge, seen_tx, waiting_tx));
  auto next_seen = [&] { return rt->block_on(seen_rx.recv()).value(); };
  ASSERT_TRUE(rt->block_on(waiting_rx.recv()).has_value());  // waiting on an empty merge

  auto [a_tx, a_rx] = channel<int>(4);
  ASSERT_TRUE(a_tx.try_send(1).has_value());  // queued before the source joins
  merge.insert("a", std::move(a_rx));
  EXPECT_EQ(next_seen(), (std::pair<std::string, std::optional<int>>{"a", 1}));

  auto [b_tx, b_rx] = channel<int>(4);
  merge.insert("b", std::move(b_rx));  // added while the owner waits
  ASSERT_TRUE(b_tx.try_send(2).has_value());
  EXPECT_EQ(next_seen(), (std::pair<std::string, std::optional<int>>{"b", 2}));

  EXPECT_TRUE(merge.remove("a"));  // removed while the owner waits: its values are never seen
  EXPECT_EQ(a_tx.try_send(3).error().kind(), ChannelErrorKind::Closed);
  EXPECT_FALSE(merge.remove("a"));
  b_tx.reset();  // b ends: reported once with its key, then gone
  EXPECT_EQ(next_seen(), (std::pair<std::string, std::optional<int>>{"b", std::nullopt}));
  EXPECT_TRUE(merge.empty());
  owner.abort();
  EXPECT_TRUE(rt->block_on(owner.join()).error().cancelled());
}

TEST(StreamMerge, BusySourcesDoNotStarveQuietOnesAndEachKeepsItsOrder) {
  StreamMerge<int, int> merge;
  std::vector<Sender<int>> senders;
  for (int k = 0; k < 3; ++k) {
    auto [tx, rx] = channel<int>(100);
    merge.insert(k, std::move(rx));
    senders.push_back(std::move(tx));
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(senders[0].try_send(i).has_value());  // one busy source
  ASSERT_TRUE(senders[1].try_send(100).has_value());
  ASSERT_TRUE(senders[2].try_send(200).has_value());
  constexpr int kRound = StreamMerge<int, int>::kBurst + 2;
  std::vector<int> keys;
  for (int i = 0; i < kRound; ++i) keys.push_back(merge.try_next().value().key);
  // A busy source gives at most kBurst items in a row: the quiet ones come within the first round.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 1), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 2), 1);
  int expected = 0;
  for (int k : keys) expected += (k == 0);
  while (auto k = merge.try_next()) EXPECT_EQ(*k->item, expected++);  // what is left of source 0, in order
  EXPECT_EQ(expected, 50);
}

TEST(StreamMerge, BroadcastSourcesPassLaggedThrough) {
  StreamMerge<int, std::expected<int, BroadcastError>> merge;
  auto [tx, rx] = broadcast<int>(2);
  merge.insert(7, std::move(rx));
  for (int i = 0; i < 5; ++i) tx.send(i);
  auto first = merge.try_next().value();
  EXPECT_EQ(first.key, 7);
  ASSERT_FALSE(first.item->has_value());
  EXPECT_EQ(first.item->error().missed(), 3u);
  EXPECT_EQ(merge.try_next().value().item->value(), 3);
}

TEST(Select, TakesFromTheFirstReadyArmInOrderAndNothingFromTheOthers) {
  auto rt = make_runtime();
  auto [hi_tx, hi] = channel<int>(4);
  auto [lo_tx, lo] = channel<std::string>(4);
  CancellationToken stop;
  ASSERT_TRUE(lo_tx.try_send("low").has_value());
  ASSERT_TRUE(hi_tx.try_send(1).has_value());
  ASSERT_TRUE(hi_tx.try_send(2).has_value());
  std::vector<std::size_t> order;
  for (int i = 0; i < 3; ++i) {
    auto ev = rt->block_on(select(recv(hi), recv(lo), cancelled(stop)));
    order.push_back(ev.index());
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 0, 1}));  // both high values before the low one
  // A disabled arm is not polled even with a value waiting.
  ASSERT_TRUE(hi_tx.try_send(3).has_value());
  stop.cancel();
  auto ev = rt->block_on(select(when(false, recv(hi)), recv(lo), cancelled(stop)));
  EXPECT_EQ(ev.index(), 2u);
  EXPECT_EQ(hi.try_recv().value(), 3);  // still there
  // select_from starts elsewhere: the token is checked before the channel.
  ASSERT_TRUE(hi_tx.try_send(4).has_value());
  EXPECT_EQ(rt->block_on(select_from(2, recv(hi), recv(lo), cancelled(stop))).index(), 2u);
}

TEST(Select, WaitsOnEveryArmAndWakesForTheOneThatFires) {
  auto rt = make_runtime();
  ManualClock clock;
  auto [tx, rx] = channel<int>(4);
  auto [wtx, wrx] = watch<int>(0);
  auto [btx, brx] = broadcast<int>(4);
  JoinSet<int> tasks(rt->handle());
  StreamMerge<int, int> merge;
  auto [mtx, mrx] = channel<int>(4);
  merge.insert(1, std::move(mrx));
  ASSERT_FALSE(merge.try_next().has_value());  // polled once on insert: nothing yet
  auto [go_tx, go_rx] = oneshot<int>();
  tasks.spawn([](OneshotReceiver<int> go) -> asio::awaitable<int> { co_return (co_await go.recv()).value_or(-1) * 2; }(
      std::move(go_rx)));
  struct Case {
    const char* name;
    std::function<void()> fire;
    std::size_t arm;
  };
  const Case cases[] = {
      {"join set", [&] { go_tx.send(21); }, 3},
      {"channel", [&] { tx.try_send(1); }, 0},
      {"watch", [&] { wtx.send_replace(5); }, 1},
      {"broadcast", [&] { btx.send(8); }, 2},
      {"merge", [&] { mtx.try_send(6); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = rt->spawn(timeout(clock, 1s, select(recv(rx), changed(wrx), recv(brx), join_next(tasks), next(merge))));
    clock.wait_for_sleepers(1);  // the select is parked on all five
    c.fire();
    auto r = rt->block_on(h.join()).value();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->index(), c.arm);
    if (c.arm == 3) {
      EXPECT_EQ(std::get<3>(*r).result.value(), 42);
    }
    if (c.arm == 4) {
      EXPECT_EQ(std::get<4>(*r).item, 6);
    }
  }
  // Nothing ready: the timeout ends the select, which took nothing.
  auto h = rt->spawn(timeout(clock, 1s, select(recv(rx), changed(wrx), recv(brx), join_next(tasks))));
  clock.wait_for_sleepers(1);
  clock.advance(1s);
  EXPECT_FALSE(rt->block_on(h.join()).value().has_value());
  ASSERT_TRUE(tx.try_send(2).has_value());
  EXPECT_EQ(rt->block_on(select(recv(rx))).index(), 0u);
}

TEST(Select, DeadlineArmFiresAtItsDeadlineAndLeavesNoCallBehind) {
  auto rt = make_runtime();
  ManualClock clock;
  auto [tx, rx] = channel<int>(4);
  const TimePoint start = clock.now();
  // A deadline already reached is ready without a call on the clock; a ready earlier arm still wins over it.
  auto due = rt->block_on(select(recv(rx), DeadlineArm(clock, start)));
  ASSERT_EQ(due.index(), 1u);
  EXPECT_EQ(std::get<1>(due), start);
  EXPECT_EQ(clock.sleepers(), 0u);
  ASSERT_TRUE(tx.try_send(1).has_value());
  EXPECT_EQ(rt->block_on(select(recv(rx), DeadlineArm(clock, start))).index(), 0u);

  struct Case {
    const char* name;
    std::function<void()> fire;
    std::size_t arm;
  };
  const Case cases[] = {
      {"the deadline comes", [&] { clock.advance(1s); }, 1},
      {"a message comes first", [&] { ASSERT_TRUE(tx.try_send(2).has_value()); }, 0},
      {"the wait is cancelled", [] {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken stop;
    const TimePoint deadline = clock.now() + 1s;
    auto h = rt->spawn(select(recv(rx), DeadlineArm(clock, deadline), cancelled(stop)));
    clock.wait_for_sleepers(1);  // parked, its call on the clock
    clock.advance(999ms);        // not yet
    EXPECT_EQ(clock.sleepers(), 1u);
    c.fire();
    if (c.arm == 2) stop.cancel();
    auto r = rt->block_on(h.join()).value();
    EXPECT_EQ(r.index(), c.arm);
    if (c.arm == 1) {
      EXPECT_EQ(std::get<1>(r), deadline);
    }
    EXPECT_EQ(clock.sleepers(), 0u);  // fired or cancelled: nothing left to wake a select that has gone
    clock.advance(1s);                // a late deadline touches nothing
  }
  // On the steady clock the call wakes the parked select.
  auto r = rt->block_on(select(recv(rx), DeadlineArm(steady_clock(), steady_clock().now() + 1ms)));
  EXPECT_EQ(r.index(), 1u);
}

}  // namespace
}  // namespace base::async
