// Tests of a gossip connection's task over the in-memory transport: the bytes on the wire, the size limits on
// both sides, how streams end, a headerless stream beside a good one, a failed send half, and a dropped peer.
#include "pemu_gossip/net/connection.hpp"

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "base/endian.hpp"
#include "base/testing/co_assert.hpp"
#include "pemu_gossip/testing/net_fixture.hpp"

namespace pemu_gossip::net::connection_tests {

namespace async = base::async;
namespace gt = pemu_gossip::testing;
using Bytes = std::vector<std::uint8_t>;
using proto::state::InEvent;
using StateMessage = proto::state::Message;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One connection task on the dialled end of a link, with the queues the actor would hold.
struct Task {
  async::Sender<StateMessage> send_tx;
  std::shared_ptr<SendQueueShared> shared = std::make_shared<SendQueueShared>();
  async::Receiver<InEvent> in_rx;
  async::JoinHandle<std::expected<void, ConnectionLoopError>> handle;
};

Task start(gt::Link& link, std::size_t max, std::vector<StateMessage> queue = {}, async::Clock* clock = nullptr,
           ConnectionLimits limits = {}) {
  auto [stx, srx] = async::unbounded_channel<StateMessage>();
  auto [itx, irx] = async::channel<InEvent>(1024);
  Task t{std::move(stx), std::make_shared<SendQueueShared>(), std::move(irx), {}};
  // send_half subtracts queued_size for each message it handles, so the initial queue is charged
  // before the task starts; otherwise the unsigned count would wrap below zero.
  for (const auto& m : queue) t.shared->bytes += queued_size(m);
  ConnectionParams p{.peer = link.server->id(),
                     .conn = *link.ours,
                     .origin = ConnectionOrigin::Dial,
                     .send_rx = std::move(srx),
                     .shared = t.shared,
                     .in_event_tx = std::move(itx),
                     .max_message_size = max,
                     .queue = std::move(queue),
                     .clock = clock,
                     .rt = link.rt.handle(),
                     .limits = limits};
  t.handle = link.rt.spawn(connection_loop(std::move(p)));
  return t;
}

// The task's outcome, or a failure when it has not ended within a generous bound.
std::optional<std::expected<void, ConnectionLoopError>> outcome(gt::Link& link, Task& t) {
  auto go = [&]() -> asio::awaitable<std::optional<std::expected<void, ConnectionLoopError>>> {
    auto joining = t.handle.join();
    // Timed by the steady clock even when the task runs on a manual one, whose time stands still
    // unless a test advances it.
    auto r = co_await async::timeout(async::steady_clock(), std::chrono::seconds(20), std::move(joining));
    // An empty outer layer means the 20 s ran out, an empty inner one that the join gave no
    // result; both become nullopt and fail the caller's assert.
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  };
  return link.rt.block_on(go());
}

class GossipConnection : public ::testing::Test {
 protected:
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(2);
};

TEST_F(GossipConnection, FramesOnTheWireAndANewStreamAfterDisconnect) {
  gt::Link link(*rt_);
  const auto a = gt::topic_of(0xaa);
  const auto m1 = gt::gossip_of_size(60, 1), m2 = gt::gossip_of_size(70, 2), m3 = gt::gossip_of_size(80, 3);
  // m1 goes through the queue collected before the connection and the rest through the channel, so
  // the order on the wire also shows that the queue is written first.
  auto t = start(link, 4096, {StateMessage{a, m1}});
  ASSERT_TRUE(t.send_tx.try_send(StateMessage{a, m2}));
  ASSERT_TRUE(t.send_tx.try_send(StateMessage{a, gt::disconnect_msg()}));
  ASSERT_TRUE(t.send_tx.try_send(StateMessage{a, m3}));
  auto go = [&]() -> asio::awaitable<void> {
    auto s1 = co_await link.theirs->accept_uni();
    CO_ASSERT(s1.has_value());
    // read_to_end returns only at the stream's end. The connection is still open and m3 is already
    // queued, so nothing but the Disconnect can have ended the stream.
    auto first = co_await s1->read_to_end(1 << 20);  // finished right after the Disconnect
    CO_ASSERT(first.has_value());
    EXPECT_EQ(Bytes(first->begin(), first->begin() + 4), (Bytes{0, 0, 0, 0x20}));
    EXPECT_EQ(*first, cat({gt::header_of(a), gt::frame_of(m1), gt::frame_of(m2), gt::frame_of(gt::disconnect_msg())}));
    auto s2 = co_await link.theirs->accept_uni();
    CO_ASSERT(s2.has_value());
    // The second stream stays open, as no Disconnect follows m3, so the test reads an exact count
    // of bytes; read_to_end would go on waiting.
    Bytes second(gt::header_of(a).size() + gt::frame_of(m3).size());
    auto r = co_await s2->read_exact(second);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(second, cat({gt::header_of(a), gt::frame_of(m3)}));
  };
  rt_->block_on(go());
  link.theirs->close(0, {});
  auto out = outcome(link, t);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->has_value());
}

TEST_F(GossipConnection, SenderDropsAMessageOfMaxBytesAndTheConnectionLives) {
  gt::Link link(*rt_);
  const std::size_t max = 600;
  const auto a = gt::topic_of(1);
  const auto at_max = gt::gossip_of_size(max, 1), below = gt::gossip_of_size(max - 1, 2);
  auto t = start(link, max, {StateMessage{a, at_max}, StateMessage{a, below}});
  auto go = [&]() -> asio::awaitable<void> {
    auto s = co_await link.theirs->accept_uni();
    CO_ASSERT(s.has_value());
    // at_max goes first in the queue, so finding below right after the header shows that the
    // dropped message left no bytes and no stream of its own.
    Bytes got(gt::header_of(a).size() + gt::frame_of(below).size());
    auto r = co_await s->read_exact(got);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(got, cat({gt::header_of(a), gt::frame_of(below)}));
  };
  rt_->block_on(go());
  EXPECT_FALSE(link.ours->close_reason().has_value());
  link.theirs->close(0, {});
  auto out = outcome(link, t);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->has_value());
}

// What one incoming stream's reads give, as text: "msg", "end", or the error kind; the header's error alone.
std::vector<std::string> read_all(gt::Link& link, Bytes bytes, std::size_t max) {
  auto go = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto opened = co_await link.theirs->open_uni();
    // A transport failure in here returns an empty list, which matches no case's want, so the
    // comparison in the table test fails.
    if (!opened) co_return out;
    auto send = std::move(*opened);
    if (!bytes.empty()) {
      auto w = co_await send.write_all(bytes);
      if (!w) co_return out;
    }
    (void)send.finish();
    // No connection task runs on this link, so the stream can be accepted here and given to
    // RecvStreamState directly. Each call opens and accepts one stream, which lets the cases share
    // a link.
    auto accepted = co_await link.ours->accept_uni();
    if (!accepted) co_return out;
    auto kind = [](const ReadError& e) {
      switch (e.kind()) {
        case ReadErrorKind::De: return std::string("De");
        case ReadErrorKind::Io: return std::string("Io");
        case ReadErrorKind::TooLarge: return std::string("TooLarge");
      }
      return std::string();
    };
    auto st = co_await RecvStreamState::create(std::move(*accepted), max);
    if (!st) {
      out.push_back("header " + kind(st.error()));
      co_return out;
    }
    for (;;) {
      auto m = co_await st->next();
      if (!m) {
        out.push_back(kind(m.error()));
        co_return out;
      }
      if (!*m) {
        out.push_back("end");
        co_return out;
      }
      out.push_back("msg");
    }
  };
  return link.rt.block_on(go());
}

TEST_F(GossipConnection, ReceiverFrameTable) {
  gt::Link link(*rt_);
  const std::size_t max = 600;
  const auto t = gt::topic_of(7);
  const auto hdr = gt::header_of(t);
  const auto msg = gt::gossip_of_size(100);
  auto enc = proto::encode_to_vector(msg);
  // n must be at least the size of enc, or the copy would run past the end of f. The zero bytes
  // after the message rely on decoding to accept trailing bytes, which gives a valid frame of
  // exactly the limit.
  auto padded = [&](std::size_t n) {  // a frame of n bytes: the message and bytes after it
    Bytes f(4 + n, 0);
    base::endian::store_be<std::uint32_t>(f.data(), static_cast<std::uint32_t>(n));
    std::copy(enc.begin(), enc.end(), f.begin() + 4);
    return f;
  };
  // The frame is whole, 4 + 20 = 24 bytes, so the read succeeds and the failure comes from a body
  // shorter than the 32-byte topic: De, not Io.
  Bytes short_header{0, 0, 0, 20};
  short_header.resize(24, 9);
  Bytes big_header{0, 0, 2, 0x59};  // 601
  big_header.resize(4 + 601, 9);
  // The prefix cases pin down that an end after 0 to 3 of the 4 length bytes is a clean end. Once
  // the length is complete, a cut is an error: the cut body promises 10 bytes and brings 3.
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"two messages", cat({hdr, gt::frame_of(msg), gt::frame_of(msg)}), {"msg", "msg", "end"}},
      {"frame of exactly max", cat({hdr, padded(max)}), {"msg", "end"}},
      {"frame of max + 1", cat({hdr, gt::frame_of(msg), padded(max + 1)}), {"msg", "TooLarge"}},
      {"0 prefix bytes", hdr, {"end"}},
      {"1 prefix byte", cat({hdr, Bytes{0}}), {"end"}},
      {"2 prefix bytes", cat({hdr, Bytes{0, 0}}), {"end"}},
      {"3 prefix bytes", cat({hdr, Bytes{0, 0, 0}}), {"end"}},
      {"cut body", cat({hdr, Bytes{0, 0, 0, 10, 1, 2, 3}}), {"Io"}},
      {"undecodable body", cat({hdr, Bytes{0, 0, 0, 2, 9, 9}}), {"De"}},
      {"empty stream", {}, {"header Io"}},
      {"short header", short_header, {"header De"}},
      {"header above max", big_header, {"header TooLarge"}},
  };
  for (auto& c : cases) EXPECT_EQ(read_all(link, c.bytes, max), c.want) << c.name;
}

// nullopt stands both for a wait of 20 s without an event and for a channel that closed.
asio::awaitable<std::optional<InEvent>> next_event(async::Receiver<InEvent>& rx) {
  auto receiving = rx.recv();
  auto r = co_await async::timeout(async::steady_clock(), std::chrono::seconds(20), std::move(receiving));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

TEST_F(GossipConnection, BadStreamsEndOnlyThemselves) {
  gt::Link link(*rt_);
  const std::size_t max = 600;
  const auto a = gt::topic_of(1), b = gt::topic_of(2), c = gt::topic_of(3);
  auto t = start(link, max);
  const auto good = gt::gossip_of_size(100, 5);
  auto go = [&]() -> asio::awaitable<void> {
    std::vector<pemu::quic::SendStream> keep;
    // A stream with a frame above the limit, one with no header at all, then a good one.
    const std::vector<Bytes> streams{cat({gt::header_of(a), Bytes{0, 0, 2, 0x59}}), Bytes{},
                                     cat({gt::header_of(c), gt::frame_of(good)})};
    // The first stream brings only the prefix 0x0259 = 601 of its frame and no body. The reader
    // has to refuse it on the length alone, as the stream stays open and the body does not come.
    for (const auto& bytes : streams) {
      auto s = co_await link.theirs->open_uni();
      CO_ASSERT(s.has_value());
      if (!bytes.empty()) {
        auto w = co_await s->write_all(bytes);
        CO_ASSERT(w.has_value());
      }
      if (bytes.empty()) (void)s->finish();
      // Held until the event has come, so that the streams are not destroyed while the task still
      // reads them.
      keep.push_back(std::move(*s));
    }
    // The two bad streams produce no event, so the first one to arrive must be from topic c, in
    // whatever order the readers ran.
    auto ev = co_await next_event(t.in_rx);
    CO_ASSERT(ev.has_value());
    auto* rm = std::get_if<proto::state::RecvMessage>(&*ev);
    CO_ASSERT(rm != nullptr);
    EXPECT_EQ(rm->message.topic, c);
    EXPECT_EQ(rm->message.message, good);
    EXPECT_EQ(rm->from, link.server->id());
    (void)b;
  };
  rt_->block_on(go());
  EXPECT_FALSE(link.ours->close_reason().has_value());
  link.theirs->close(0, {});
  auto out = outcome(link, t);
  ASSERT_TRUE(out.has_value());
}

TEST_F(GossipConnection, AHeaderlessStreamDelaysNoOtherAndIsStoppedAtItsDeadline) {
  async::ManualClock clock;
  gt::Link link(*rt_);
  const std::size_t max = 600;
  ConnectionLimits limits;
  limits.header_timeout = std::chrono::seconds(10);
  auto t = start(link, max, {}, &clock, limits);
  const auto good = gt::gossip_of_size(100, 5);
  const auto c = gt::topic_of(3);
  std::optional<pemu::quic::SendStream> silent;
  auto go = [&]() -> asio::awaitable<void> {
    auto s1 = co_await link.theirs->open_uni();
    CO_ASSERT(s1.has_value());
    // Two of the four prefix bytes keep read_prefix in its loop: neither a whole length nor an end
    // has come.
    const Bytes two{0, 0};  // two bytes of a header, then nothing
    auto w1 = co_await s1->write_all(two);
    CO_ASSERT(w1.has_value());
    silent.emplace(std::move(*s1));
    auto s2 = co_await link.theirs->open_uni();
    CO_ASSERT(s2.has_value());
    const Bytes whole = cat({gt::header_of(c), gt::frame_of(good)});
    auto w2 = co_await s2->write_all(whole);
    CO_ASSERT(w2.has_value());
    // The event arrives while the manual clock has not moved, so the good stream did not wait for
    // the silent one's deadline.
    auto ev = co_await next_event(t.in_rx);
    CO_ASSERT(ev.has_value());
    auto* rm = std::get_if<proto::state::RecvMessage>(&*ev);
    CO_ASSERT(rm != nullptr);
    EXPECT_EQ(rm->message.message, good);
  };
  rt_->block_on(go());
  // Both header reads started their deadline; the good one finished. Time passes the deadline of the other.
  clock.wait_for_sleepers(1);
  // 11 s is past the header_timeout of 10 s. The wait above makes sure the deadline is registered
  // before the time moves; one set afterwards would count from the new time and not pass.
  clock.advance(std::chrono::seconds(11));
  auto stopped = [&]() -> asio::awaitable<std::optional<std::uint64_t>> {
    auto waiting = silent->stopped();
    auto r = co_await async::timeout(async::steady_clock(), std::chrono::seconds(20), std::move(waiting));
    if (!r || !*r || !**r) co_return std::nullopt;
    co_return ***r;
  };
  EXPECT_TRUE(rt_->block_on(stopped()).has_value());
  EXPECT_FALSE(link.ours->close_reason().has_value());
  link.theirs->close(0, {});
  EXPECT_TRUE(outcome(link, t).has_value());
}

TEST_F(GossipConnection, AFailedSendHalfEndsTheTaskAndClosesTheConnection) {
  gt::Link link(*rt_);
  const auto a = gt::topic_of(1);
  // A first message makes the task open a stream, which gives the peer something to stop.
  auto t = start(link, 4096, {StateMessage{a, gt::gossip_of_size(100)}});
  auto go = [&]() -> asio::awaitable<void> {
    auto s = co_await link.theirs->accept_uni();
    CO_ASSERT(s.has_value());
    (void)s->stop(9);
  };
  rt_->block_on(go());
  // Writes on the stopped stream fail; the task must end although the peer keeps the connection open.
  for (int i = 0; i < 64; ++i) (void)t.send_tx.try_send(StateMessage{a, gt::gossip_of_size(100)});
  auto out = outcome(link, t);
  ASSERT_TRUE(out.has_value()) << "the task did not end";
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind(), ConnectionLoopErrorKind::Write);
  // The peer did not close, so the close reason on our side comes from connection_loop's own close
  // after the failed write; that close is also what ends the receive half.
  EXPECT_TRUE(link.ours->close_reason().has_value());
}

TEST_F(GossipConnection, ADroppedPeersConnectionIsClosedOnceItsStreamsFinished) {
  gt::Link link(*rt_);
  const auto a = gt::topic_of(1);
  const auto m = gt::gossip_of_size(100);
  auto t = start(link, 4096, {StateMessage{a, m}});
  // The stream is taken before the drop: a stream not yet accepted when the close arrives is gone with the
  // connection, as in QUIC, and the task may close as soon as the peer's transport has the stream's end.
  auto accepted = rt_->block_on(link.theirs->accept_uni());
  ASSERT_TRUE(accepted.has_value());
  // The flag is set before the sender goes: send_half reads it at the moment the queue closes and
  // would miss a later store.
  t.shared->peer_dropped.store(true);
  t.send_tx.reset();
  auto go = [&]() -> asio::awaitable<void> {
    // Returns only if send_half finished the stream; the comparison then shows that the close did
    // not overtake the data.
    auto all = co_await accepted->read_to_end(1 << 20);
    CO_ASSERT(all.has_value());
    EXPECT_EQ(*all, cat({gt::header_of(a), gt::frame_of(m)}));
  };
  rt_->block_on(go());
  auto out = outcome(link, t);
  ASSERT_TRUE(out.has_value()) << "the task did not end";
  EXPECT_TRUE(out->has_value());
  auto reason = link.theirs->close_reason();
  ASSERT_TRUE(reason.has_value());
  // ApplicationClosed tells the peer that the task closed the connection itself with a code, here
  // kCloseNormal.
  EXPECT_EQ(reason->kind(), pemu::quic::ConnectionErrorKind::ApplicationClosed);
}

}  // namespace pemu_gossip::net::connection_tests
