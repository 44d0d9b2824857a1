// Delivery to a document's subscribers: never waiting, lag notices for a full channel, closed ones removed.
#include "pemu_docs/engine/subscribers.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/log_capture.hpp"

namespace pemu::docs::engine {
namespace {

namespace async = base::async;

// The leading bytes 1, 2, 3 show up in the log as the hex text 010203.
const NamespaceId kSubDoc(std::array<uint8_t, 32>{1, 2, 3});

// Carries `n` as the received-entries count, so that number_of can tell which event arrived; the
// key and the times are fixed filler.
Event subscribers_test_event(uint64_t n) {
  return live_event::SyncFinished{SyncEvent{pemu_base::SecretKey::from_bytes(std::array<uint8_t, 32>{5}).public_key(),
                                            SyncOrigin::accept(), WallClock::time_point{}, WallClock::time_point{},
                                            SyncDetails{n, 0}}};
}

// std::get throws if the item is a lag notice or another kind of event, so an unexpected item
// fails the test instead of yielding a number.
uint64_t number_of(const SubscriberItem& item) {
  return std::get<live_event::SyncFinished>(std::get<Event>(item)).event.result->entries_received;
}

TEST(SubscribersMap, NoSubscriberIsLoggedAndAnswersFalse) {
  vorn::testing::LogCapture log("pemu_docs::engine::live");
  SubscribersMap map;
  EXPECT_FALSE(map.send(kSubDoc, Event(live_event::PendingContentReady{})));
  EXPECT_EQ(log.count(spdlog::level::debug, "emit event namespace=010203" ), 1u);
  EXPECT_EQ(log.count(spdlog::level::debug, "event=PendingContentReady"), 1u);
}

TEST(SubscribersMap, GoneSubscribersAreRemoved) {
  SubscribersMap map;
  auto [a_tx, a_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  // Held in an optional so that the receiver can be destroyed in the middle of the test.
  std::optional<async::Receiver<SubscriberItem>> b_rx;
  {
    auto [b_tx, rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
    map.subscribe(kSubDoc, std::move(b_tx));
    b_rx.emplace(std::move(rx));
  }
  map.subscribe(kSubDoc, std::move(a_tx));
  b_rx.reset();  // one of two gone
  // Slot 1 gets the event first, then slot 0 is found closed and erased: the live subscriber loses
  // nothing by its neighbour's removal.
  EXPECT_TRUE(map.send(kSubDoc, subscribers_test_event(1)));
  EXPECT_EQ(map.subscribers(kSubDoc), 1u);
  auto got = a_rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(number_of(*got), 1u);
  { auto gone = std::move(a_rx); }  // the last gone
  // Still true, since the document had an entry when the call began; the entry goes with its last
  // slot, and the send after that answers false.
  EXPECT_TRUE(map.send(kSubDoc, subscribers_test_event(2)));
  EXPECT_FALSE(map.contains(kSubDoc));
  EXPECT_FALSE(map.send(kSubDoc, subscribers_test_event(3)));
}

TEST(SubscribersMap, ASubscriberThatNeverReadsGetsALagNoticeAndNoOneWaits) {
  SubscribersMap map;
  auto [slow_tx, slow_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  auto [fast_tx, fast_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  map.subscribe(kSubDoc, std::move(slow_tx));
  map.subscribe(kSubDoc, std::move(fast_tx));
  // No runtime runs here: a send that waited could never return.
  const uint64_t total = kSubscriberChannelCap + 10;
  // Of 266 events the unread channel holds the first 256, numbers 0 to 255, and misses the last
  // 10.
  for (uint64_t i = 0; i < total; ++i) {
    ASSERT_TRUE(map.send(kSubDoc, subscribers_test_event(i)));
    auto fast = fast_rx.try_recv();  // the reading subscriber gets every event at once
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(number_of(*fast), i);
  }
  // Only the slow subscriber owes a notice; the fast one was drained after each send.
  EXPECT_EQ(map.lagging(kSubDoc), 1u);
  for (uint64_t i = 0; i < kSubscriberChannelCap; ++i) {
    auto got = slow_rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(number_of(*got), i);
  }
  // Emptying the channel does not bring the notice by itself; it is sent along with the next
  // event.
  EXPECT_FALSE(slow_rx.try_recv().has_value());
  // The next event comes after the notice of the 10 it missed.
  ASSERT_TRUE(map.send(kSubDoc, subscribers_test_event(total)));
  auto notice = slow_rx.try_recv();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(std::get<LiveLagged>(*notice).missed, 10u);
  auto next = slow_rx.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(number_of(*next), total);
  // Delivering the notice reset the count, so the subscriber is level again.
  EXPECT_EQ(map.lagging(kSubDoc), 0u);
}

TEST(SubscribersMap, TwoSubscriptionsOfOneChannelEachGetEveryEvent) {
  SubscribersMap map;
  auto [tx, rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  // The copied sender makes a second slot feeding the same queue, so one send leaves two items in
  // it.
  map.subscribe(kSubDoc, tx);
  map.subscribe(kSubDoc, std::move(tx));
  ASSERT_TRUE(map.send(kSubDoc, subscribers_test_event(7)));
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(SubscribersMap, RemoveAndClearEndTheStreams) {
  SubscribersMap map;
  const NamespaceId other(std::array<uint8_t, 32>{9});
  auto [a_tx, a_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  auto [b_tx, b_rx] = async::channel<SubscriberItem>(kSubscriberChannelCap);
  // Moved in, so the table holds the sender and dropping the slot closes the stream.
  map.subscribe(kSubDoc, std::move(a_tx));
  map.subscribe(other, std::move(b_tx));
  ASSERT_TRUE(map.send(kSubDoc, subscribers_test_event(1)));
  map.remove(kSubDoc);
  map.remove(NamespaceId(std::array<uint8_t, 32>{42}));  // none: nothing happens
  EXPECT_TRUE(a_rx.try_recv().has_value());  // what was buffered is still read
  auto end = a_rx.try_recv();
  ASSERT_FALSE(end.has_value());
  // Closed means the stream is over, while Empty would mean more may come.
  EXPECT_EQ(end.error().kind(), async::ChannelErrorKind::Closed);
  // The other document's subscriber is untouched by the removal: nothing to read, but still open.
  EXPECT_EQ(b_rx.try_recv().error().kind(), async::ChannelErrorKind::Empty);
  map.clear();
  EXPECT_EQ(b_rx.try_recv().error().kind(), async::ChannelErrorKind::Closed);
}

}  // namespace
}  // namespace pemu::docs::engine
