// One-shot replies and watch channels: delivery, hand-back, closing, wake-ups on change, borrowing.
#include "base/async/oneshot.hpp"
#include "base/async/watch.hpp"

#include "base/async/channel.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base::async {
namespace {

using testing::make_runtime;

// Takes oneshot and watch through delivery, closed or dropped ends, and changes that are merged or
// seen late. Where waiting is involved, a runtime runs one side as a task and the test drives the
// other with block_on. The last two tests need no runtime: they read on the test thread against a
// plain writer thread.
TEST(Oneshot, DeliversAcrossTasks) {
  auto rt = make_runtime();
  auto [tx, rx] = oneshot<std::string>();
  rt->spawn([](OneshotSender<std::string> tx) -> asio::awaitable<void> {
    EXPECT_TRUE(tx.send("answer").has_value());
    co_return;
  }(std::move(tx)));
  auto r = rt->block_on(rx.recv());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "answer");
}

TEST(Oneshot, HandsTheValueBackWhenTheReceiverIsGone) {
  // close() keeps the receiver object and reset() lets it go, but both clear receiver_alive, the
  // flag that is_closed() and send() test.
  for (bool closed_not_dropped : {false, true}) {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    if (closed_not_dropped)
      rx.close();
    else
      rx.reset();
    EXPECT_TRUE(tx.is_closed());
    auto value = std::make_unique<int>(9);
    // The address shows that the very same object went into send and came back in the error.
    int* raw = value.get();
    auto r = tx.send(std::move(value));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().get(), raw);
  }
}

TEST(Oneshot, SenderDroppedUnansweredGivesClosed) {
  auto rt = make_runtime();
  auto [tx, rx] = oneshot<int>();
  // No value and a live sender give Empty; Closed needs the sender gone.
  EXPECT_EQ(rx.try_recv().error().kind(), ChannelErrorKind::Empty);
  rt->spawn([](OneshotSender<int> tx) -> asio::awaitable<void> {
    tx.reset();
    co_return;
  }(std::move(tx)));
  auto r = rt->block_on(rx.recv());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ChannelErrorKind::Closed);
  EXPECT_EQ(r.error().to_string(), "channel closed");
}

TEST(Oneshot, SenderSeesTheReceiverGo) {
  auto rt = make_runtime();
  auto [tx, rx] = oneshot<int>();
  auto h = rt->spawn([](OneshotSender<int> tx) -> asio::awaitable<void> {
    co_await tx.closed();
    EXPECT_FALSE(tx.send(1).has_value());
  }(std::move(tx)));
  // The order against the task does not matter: closed() checks receiver_alive under the lock
  // before it parks, so a receiver dropped earlier is noticed too.
  rx.reset();
  EXPECT_TRUE(rt->block_on(h.join()).has_value());
}

TEST(Watch, ReceiversWakeOnChangeAndSeeTheLatestValue) {
  auto rt = make_runtime();
  auto [tx, rx] = watch<int>(0);
  constexpr int kReceivers = 3;
  auto [seen_tx, seen_rx] = channel<int>(64);
  std::vector<JoinHandle<>> hs;
  for (int i = 0; i < kReceivers; ++i) {
    hs.push_back(rt->spawn([](WatchReceiver<int> rx, Sender<int> seen) -> asio::awaitable<void> {
      // Values only go up, each receiver sees them in order, and it ends once it has seen 100.
      int last = 0;
      for (;;) {
        // Values may be skipped: a receiver busy while 4, 5 and 6 are sent borrows 6 next. 100
        // cannot be skipped, because nothing overwrites it.
        auto changed = co_await rx.changed();
        if (!changed.has_value()) break;
        int v = *rx.borrow();
        EXPECT_GE(v, last);
        last = v;
        if (v == 100) break;
      }
      seen.try_send(last);
    }(rx, seen_tx)));
  }
  // Without the test's own sender, a task that ended without reporting makes recv fail instead of
  // hang.
  seen_tx.reset();
  for (int v = 1; v <= 100; ++v) tx.send_replace(v);
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(rt->block_on(seen_rx.recv()), 100);
  for (auto& h : hs) EXPECT_TRUE(rt->block_on(h.join()).has_value());
}

TEST(Watch, ChangesCoalesceAndChangedMarksSeen) {
  auto rt = make_runtime();
  auto [tx, rx] = watch<std::string>("a");
  EXPECT_FALSE(rx.has_changed().value());
  tx.send_replace("b");
  tx.send_modify([](std::string& s) { s += "c"; });
  EXPECT_TRUE(rx.has_changed().value());
  ASSERT_TRUE(rt->block_on(rx.changed()).has_value());
  EXPECT_EQ(*rx.borrow(), "bc");
  EXPECT_FALSE(rx.has_changed().value());
  // A callback returning false announces nothing, so the version stays at 2: one for send_replace,
  // one for send_modify.
  EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
  EXPECT_FALSE(rx.has_changed().value());
  EXPECT_EQ(tx.version(), 2u);
}

TEST(Watch, SenderDropEndsChangedAfterTheLastUnseenValue) {
  auto rt = make_runtime();
  auto [tx, rx] = watch<int>(1);
  // The initial 1 counts as seen, so this is the one pending change when the sender goes.
  tx.send_replace(2);
  tx.reset();
  EXPECT_TRUE(rt->block_on(rx.changed()).has_value());  // the unseen 2 first
  EXPECT_EQ(*rx.borrow(), 2);
  auto r = rt->block_on(rx.changed());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ChannelErrorKind::Closed);
}

TEST(Watch, SendWithoutReceiversHandsBackAndClosedWakesTheSender) {
  auto rt = make_runtime();
  auto [tx, rx] = watch<int>(0);
  auto extra = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto [go_tx, go_rx] = oneshot<bool>();
  // tx goes in by reference because the test sends on it later; the join comes before that send.
  auto h = rt->spawn([](WatchSender<int>& tx, OneshotSender<bool> go) -> asio::awaitable<void> {
    go.send(true);
    co_await tx.closed();
  }(tx, std::move(go_tx)));
  ASSERT_TRUE(rt->block_on(go_rx.recv()).has_value());
  rx.reset();
  // closed() waits for the last receiver, so dropping rx alone is not enough.
  extra.reset();
  EXPECT_TRUE(rt->block_on(h.join()).has_value());
  auto r = tx.send(5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 5);
  // The refused 5 was not stored.
  EXPECT_EQ(*tx.borrow(), 0);
}

TEST(Watch, BorrowsReadWhileTheSenderWrites) {
  auto [tx, rx] = watch<std::vector<int>>(std::vector<int>(64, 0));
  std::thread writer([&tx] {
    for (int i = 1; i <= 2000; ++i) tx.send_modify([i](std::vector<int>& v) { std::fill(v.begin(), v.end(), i); });
  });
  for (int i = 0; i < 2000; ++i) {
    // r is held for the whole scan; a write in between could show 7 at the front and 8 further on.
    auto r = rx.borrow();
    for (int x : *r) ASSERT_EQ(x, r->front());  // never half written
  }
  // Only after the join is the write of 2000 sure to be in.
  writer.join();
  EXPECT_EQ(rx.borrow()->back(), 2000);
}

// A value taken with borrow_and_update is seen: no change is reported for it afterwards, however the read falls
// against the sender's writes (a consumer would otherwise act twice on one value).
TEST(Watch, AValueTakenIsNeverReportedAsAChangeAgain) {
  auto [tx, rx] = watch<int>(0);
  std::atomic<bool> done{false};
  // Pairs of sends, then a pause: a read that overlaps the second send of a pair is followed by no write until the
  // receiver has looked again.
  std::thread writer([&tx, &done] {
    for (int i = 1; i <= 100000; ++i) {
      // No value is sent twice: i = 1 gives 1 and 2, i = 100000 gives 199999 and 200000. Reading
      // the same value on two successive changes therefore means that one write was reported
      // twice.
      tx.send_replace(2 * i - 1);
      tx.send_replace(2 * i);
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    done.store(true);
  });
  int last = *rx.borrow_and_update();
  std::size_t changes = 0, stale = 0;
  // done alone would end the loop too early: the final pair may still be unseen, and last must
  // reach 200000.
  while (!done.load() || rx.has_changed().value_or(false)) {
    if (!rx.has_changed().value_or(false)) continue;
    const int v = *rx.borrow_and_update();
    ++changes;
    if (v == last) ++stale;
    last = v;
  }
  writer.join();
  // With no change observed, stale would be 0 as well and the next check would prove nothing.
  EXPECT_GT(changes, 0u);
  EXPECT_EQ(stale, 0u) << "of " << changes << " changes";
  EXPECT_EQ(last, 200000);
}

}  // namespace
}  // namespace base::async
