// The relay transport: received batches into the caller's buffers (segments, oversized datagrams, empty
// batches, the work budget, the end of the queue), the send queue holding senders back without losing anything,
// the control queue that never blocks, the local relay address, and one whole round through a relay.
#include "pemu_relay/actor/relay_transport.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/log_capture.hpp"
#include "pemu_relay/testing/fake_relay.hpp"

namespace pemu::relay::actor {
namespace {

using namespace std::chrono_literals;

pemu_base::RelayUrl rt_url() { return pemu_base::RelayUrl::parse("https://relay.test/").value(); }

EndpointIdBytes rt_id(std::uint8_t b) {
  EndpointIdBytes id{};
  id.fill(b);
  return id;
}

// The byte pattern repeats every 251 bytes, which does not divide 1200, so segments start
// differently: the first with 0, the second with 196 and the third with 141. Swapped or repeated
// segments therefore show up when bytes are compared.
RelayRecvDatagram rt_batch(std::size_t len, std::uint16_t seg, std::uint8_t src = 4) {
  std::vector<std::uint8_t> bytes(len);
  for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return RelayRecvDatagram{rt_url(), rt_id(src), Datagrams{SharedBytes(std::move(bytes)), seg, Ecn::None}};
}

// Buffers of given sizes and their slots.
struct RtSlots {
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<RecvMeta> metas;
  std::vector<std::optional<RelaySource>> srcs;
  // The spans point into `storage`, so its inner vectors must not be resized once this has run.
  RtSlots(std::size_t n, std::size_t size) : storage(n, std::vector<std::uint8_t>(size)), metas(n), srcs(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  std::expected<std::size_t, std::error_code> poll(RelayRecvSide& side) {
    return side.poll_recv(std::span<const std::span<std::uint8_t>>(bufs), metas, srcs);
  }
};

TEST(RelayRecvSide, FillsBuffersFromBatches) {
  struct Case {
    const char* what;
    std::vector<RelayRecvDatagram> queued;
    std::size_t buffers, size;
    std::size_t filled;
    std::vector<std::pair<std::size_t, std::size_t>> len_stride;  // per filled slot
    const char* warning;                                           // nullptr: none
  };
  // In the first case 2500 / 1200 allows two segments per buffer: 2400 bytes, then the remaining
  // 1200 + 600 = 1800. In the second 1000 / 1200 is 0, so the whole batch goes. In the last two,
  // the dropped or empty batch uses one of the two budget units but no slot, so the next batch
  // lands in slot 0.
  const std::vector<Case> cases = {
      {"4,200 bytes in 1,200-byte segments into 2,500-byte buffers", {rt_batch(4200, 1200)}, 2, 2500, 2,
       {{2400, 1200}, {1800, 1200}}, nullptr},
      {"the same into 1,000-byte buffers", {rt_batch(4200, 1200)}, 2, 1000, 0, {},
       "dropping received datagram: segment_size too large"},
      {"1,500 bytes unsegmented into 1,400-byte buffers, then 500", {rt_batch(1500, 0), rt_batch(500, 0)}, 2, 1400,
       1, {{500, 500}}, "dropping received datagram: tulk buffer too small"},
      {"an empty batch is discarded silently", {rt_batch(0, 0), rt_batch(300, 0)}, 2, 1400, 1, {{300, 300}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture per case makes the warning counts below start from zero.
    base::testing::LogCapture logs({"pemu_relay::transport"});
    auto [tx, rx] = base::async::make_channel<RelayRecvDatagram>(8);
    // `tx` stays open for the whole case, so running out of batches ends the poll with a count and
    // not with an error.
    for (const auto& b : c.queued) ASSERT_TRUE(tx.try_send(b));
    RelayRecvSide side(std::move(rx));
    RtSlots slots(c.buffers, c.size);
    auto n = slots.poll(side);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.filled);
    for (std::size_t i = 0; i < c.len_stride.size() && i < *n; ++i) {
      EXPECT_EQ(slots.metas[i].len, c.len_stride[i].first);
      EXPECT_EQ(slots.metas[i].stride, c.len_stride[i].second);
      ASSERT_TRUE(slots.srcs[i]);
      EXPECT_EQ(slots.srcs[i]->url, rt_url());
      EXPECT_EQ(slots.srcs[i]->endpoint_id, rt_id(4));
    }
    if (c.warning) {
      // Exactly one warning, also where the dropped batch held four segments.
      EXPECT_EQ(logs.count(c.warning, spdlog::level::warn), 1u);
    } else {
      EXPECT_EQ(logs.records().size(), 0u);
    }
  }
}

TEST(RelayRecvSide, BytesArriveInOrderAcrossSlots) {
  auto [tx, rx] = base::async::make_channel<RelayRecvDatagram>(8);
  // A copy is queued, so the original bytes remain for the comparison at the end.
  const auto batch = rt_batch(4200, 1200);
  ASSERT_TRUE(tx.try_send(batch));
  RelayRecvSide side(std::move(rx));
  RtSlots slots(2, 2500);
  ASSERT_EQ(slots.poll(side).value_or(0), 2u);
  // Only the filled part of each buffer counts: 2400 of 2500 bytes in the first and 1800 in the
  // second, together the 4200 that were sent.
  std::vector<std::uint8_t> joined(slots.storage[0].begin(), slots.storage[0].begin() + 2400);
  joined.insert(joined.end(), slots.storage[1].begin(), slots.storage[1].begin() + 1800);
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), batch.datagrams.contents.span().begin()));
}

TEST(RelayRecvSide, BudgetBoundsOneCallAndZeroBuffersTouchNothing) {
  auto rt = base::async::testing::make_runtime(1);
  auto [tx, rx] = base::async::make_channel<RelayRecvDatagram>(8);
  // Three datagrams too large for the 1400-byte buffers used below, followed by one that fits.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(rt_batch(2000, 0)));
  ASSERT_TRUE(tx.try_send(rt_batch(100, 0)));
  RelayRecvSide side(std::move(rx));
  RtSlots none(0, 0);
  // The fallback of 99 keeps an error from passing as the expected 0.
  EXPECT_EQ(none.poll(side).value_or(99), 0u);
  // All four batches are still queued: a call without buffers returns before it touches the queue.
  EXPECT_EQ(tx.size(), 4u);
  // Three buffers: three drops use the budget; the call gives nothing and leaves itself ready to go on.
  RtSlots three(3, 1400);
  EXPECT_EQ(three.poll(side).value_or(99), 0u);
  rt->block_on(side.recv_ready());  // completes at once
  auto n = three.poll(side);
  ASSERT_TRUE(n);
  // The three large datagrams were used up by the call before, so this one finds the 100-byte
  // datagram straight away and then an empty queue.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(three.metas[0].len, 100u);
}

TEST(RelayRecvSide, EndedQueueIsNotConnected) {
  base::testing::LogCapture logs({"pemu_relay::transport"});
  auto [tx, rx] = base::async::make_channel<RelayRecvDatagram>(8);
  // With its only sender gone and nothing queued, the channel reports itself closed rather than
  // empty, which is what `poll_recv` turns into the error.
  tx.reset();
  RelayRecvSide side(std::move(rx));
  RtSlots slots(1, 1500);
  auto r = slots.poll(side);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_connected));
  EXPECT_EQ(logs.count("relay_recv_channel closed", spdlog::level::err), 1u);
}

// The sender and the item are taken by value and live in the coroutine's frame; `done` is only
// pointed to and must outlive the task. It becomes true only if the send reports success.
asio::awaitable<void> rt_send_one(RelaySender s, RelaySendItem item, std::atomic<bool>* done) {
  const bool ok = co_await s.send(std::move(item));
  done->store(ok);
}

TEST(RelaySendQueue, FullQueueHoldsTheSenderBackAndLosesNothing) {
  auto rt = base::async::testing::make_runtime(2);
  auto [tx, rx] = make_send_queue();
  // Fills the queue to its capacity of 256, numbering the items by their single byte so that their
  // order can be checked later.
  for (int i = 0; i < 256; ++i) {
    RelaySendItem item{rt_id(1), rt_url(), Datagrams{SharedBytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}), 0, Ecn::None}};
    ASSERT_EQ(tx.try_send(item), TrySendOutcome::Queued);
  }
  RelaySendItem extra{rt_id(1), rt_url(), Datagrams{SharedBytes(std::vector<std::uint8_t>{0xff}), 0, Ecn::None}};
  ASSERT_EQ(tx.try_send(extra), TrySendOutcome::Full);
  // A full queue leaves the item untouched in the caller's hands, which is why the same object can
  // be moved into the waiting send below.
  EXPECT_EQ(extra.datagrams.contents.size(), 1u);  // handed back
  std::atomic<bool> sent{false};
  auto sender = rt->spawn(rt_send_one(tx, std::move(extra), &sent));
  // The sender waits; once the actor takes one item (and signals), it completes.
  auto first = rx.receiver().try_recv();
  ASSERT_TRUE(first);
  // The test plays the actor here: receiving frees a place in the queue, and `taken` tells a
  // waiting sender about it.
  rx.taken();
  (void)rt->block_on(sender.join());
  EXPECT_TRUE(sent.load());
  // The first item was already received above, so the list starts with it and the loop adds the
  // rest.
  std::vector<std::uint8_t> order{first->datagrams.contents.span()[0]};
  while (auto item = rx.receiver().try_recv()) order.push_back(item->datagrams.contents.span()[0]);
  // One item taken first, 255 left from the fill and the extra one. The count matters because the
  // extra byte 0xff equals that of item 255, so the values alone would not tell them apart.
  ASSERT_EQ(order.size(), 257u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order[256], 0xff);
}

TEST(RelayNetworkChangeSender, NeverBlocksAndDropsWhenFullOrClosed) {
  base::testing::LogCapture logs({"pemu_relay::transport"});
  auto [tx, rx] = base::async::make_channel<RelayActorMessage>(kRelayControlQueueCapacity);
  RelayNetworkChangeSender control(tx);
  // Nothing receives, so 256 messages fill the queue and the 257th is dropped, giving exactly one
  // warning.
  for (int i = 0; i < 257; ++i) control.send_relay_actor(LinkChange{});
  EXPECT_EQ(logs.count("dropping message for relay actor, channel is full", spdlog::level::warn), 1u);
  // The queue was full until now; with the receiver gone, the next message must be reported as
  // closed and not as full.
  rx.reset();
  control.on_network_change(std::nullopt);
  EXPECT_EQ(logs.count("unable to send to relay actor, already closed", spdlog::level::warn), 1u);
}

TEST(RelayTransport, CarriesDatagramsThroughTheHomeRelay) {
  auto rt = base::async::testing::make_runtime(2);
  relay::testing::RecordingClock clock;
  relay::testing::FakeDials dials(clock);
  RelayActorConfig config;
  config.clock = &clock;
  // The dialer refers to `dials`, and the config to `clock`, so both locals have to outlive the
  // transport and its actor.
  config.make_dialer = [&dials](const pemu_base::RelayUrl&) { return dials.dialer(); };
  auto transport = std::make_unique<RelayTransport>(config, base::async::CancellationToken(), rt->handle(), rt_id(9));
  // No home relay has been reported yet, so there is no address to give.
  EXPECT_FALSE(transport->local_addr());
  transport->network_change_sender().on_network_change(rt_url());
  // The relay address is there while the home relay is still connecting.
  for (int i = 0; i < 20000 && !transport->local_addr(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(transport->local_addr());
  EXPECT_EQ(transport->local_addr()->url, rt_url());
  // The address pairs the relay's URL with the transport's own id, 9, not with that of a peer.
  EXPECT_EQ(transport->local_addr()->endpoint_id, rt_id(9));
  auto link = dials.connect();
  ASSERT_TRUE(link->next_ping());
  // Out: a batch through the sender reaches the relay.
  auto sender = transport->sender();
  ASSERT_TRUE(rt->block_on(sender.send(RelaySendItem{rt_id(4), rt_url(), Datagrams{SharedBytes(std::vector<std::uint8_t>(1200, 5)), 0, Ecn::None}})));
  // Pings may be sent before the batch, so other messages are skipped until datagrams turn up.
  for (;;) {
    auto s = link->next_sent();
    ASSERT_TRUE(s);
    if (auto* d = std::get_if<ClientDatagrams>(&s->front())) {
      EXPECT_EQ(d->dst_endpoint_id, rt_id(4));
      break;
    }
  }
  // In: the relay's batch reaches the buffers.
  link->push(RelayDatagrams{rt_id(4), Datagrams{SharedBytes(std::vector<std::uint8_t>(700, 6)), 0, Ecn::None}});
  // Once this completes the batch is in the queue, so a single poll is enough to get it.
  rt->block_on(transport->recv().recv_ready());
  RtSlots slots(4, 1500);
  auto n = slots.poll(transport->recv());
  ASSERT_TRUE(n);
  // One batch without segments fills one slot, although four are offered.
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(slots.metas[0].len, 700u);
  EXPECT_EQ(slots.srcs[0]->endpoint_id, rt_id(4));
  // The transport goes first, while the runtime is still up to carry out the cancelling and
  // aborting its destructor asks for.
  transport.reset();
  rt->shutdown();
}

}  // namespace
}  // namespace pemu::relay::actor
