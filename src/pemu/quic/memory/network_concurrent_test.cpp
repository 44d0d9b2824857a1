// The in-process network: ALPN choice, incoming answers, endpoint close, cuts, delays and use across run times.
#include "pemu/quic/memory/network.hpp"

#include "pemu/testing/quic_transport.hpp"

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/testing/co_assert.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pemu::quic::memory {
namespace {

using base::async::ManualClock;
using base::async::testing::make_runtime;
using pemu::quic::testing::connect_pair;
using pemu::quic::testing::test_id;
using namespace std::chrono_literals;

// Drives the in-process network through its public handles. Most tests bind two endpoints, connect
// them and check what both sides see: the chosen protocol, the answer to a dial, the error after a
// close or cut, or the bytes read. Tests about delays use a manual clock, so frames stay on their
// way until the test moves time on. The last one runs the two endpoints on separate run times with
// small windows, so that waiting for credit and for stream slots is exercised too.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Turns the protocol names into byte strings and binds. A failed bind is recorded and yields an
// empty Endpoint, so callers need no check of their own.
Endpoint bind_ep(const Network& net, std::uint8_t n, std::vector<std::string> alpns = {"a"}, EndpointConfig config = {}) {
  std::vector<Bytes> list;
  for (auto& a : alpns) list.push_back(bytes(a));
  auto ep = net.bind(test_id(n), std::move(list), config);
  EXPECT_TRUE(ep.has_value());
  return ep ? *ep : Endpoint();
}

// The first two rows tell the two lists apart: the acceptor's first match wins even when the
// dialler prefers another protocol, and an entry the dialler did not offer is skipped. The last
// two have no common protocol, once because the names differ and once because the acceptor's list
// is empty.
TEST(MemoryNetwork, TheAcceptorsAlpnListChooses) {
  struct Case {
    std::vector<std::string> offered, accepted;
    std::string chosen;  // empty: the handshake fails
  };
  const Case cases[] = {
      {{"x", "y"}, {"y", "x"}, "y"},
      {{"x", "y"}, {"z", "x"}, "x"},
      {{"x"}, {"y"}, ""},
      {{"x"}, {}, ""},
  };
  auto rt = make_runtime(2);
  for (const Case& c : cases) {
    Network net;
    // The dialling endpoint accepts nothing itself; its own list plays no part when it dials.
    Endpoint d = bind_ep(net, 1, {});
    Endpoint a = bind_ep(net, 2, c.accepted);
    std::vector<Bytes> offered;
    for (auto& o : c.offered) offered.push_back(bytes(o));
    // The lambda captures by reference, which holds because block_on() returns after the coroutine
    // has ended, while the lambda and the loop's locals are still alive.
    rt->block_on([&]() -> asio::awaitable<void> {
      auto connecting = d.connect(a.id(), offered);
      CO_ASSERT(connecting.has_value());
      auto in = co_await a.accept();
      CO_ASSERT(in.has_value());
      auto accepting = std::move(*in).accept();
      if (c.chosen.empty()) {
        // Both sides fail as a QUIC handshake without a common protocol does.
        CO_ASSERT(!accepting.has_value());
        // The acceptor found the mismatch itself, so its kind is TransportError; the dialler is
        // told of it and sees ConnectionClosed. The code is the same on both sides.
        EXPECT_EQ(accepting.error().kind(), ConnectionErrorKind::TransportError);
        EXPECT_EQ(accepting.error().code, kNoApplicationProtocol);
        auto dialled = co_await std::move(*connecting).established();
        CO_ASSERT(!dialled.has_value());
        EXPECT_EQ(dialled.error().kind(), ConnectionErrorKind::ConnectionClosed);
        EXPECT_EQ(dialled.error().code, kNoApplicationProtocol);
        co_return;
      }
      CO_ASSERT(accepting.has_value());
      // The protocol can be asked for before the connection is established, and it must match what
      // both finished connections report below.
      auto alpn = co_await accepting->alpn();
      CO_ASSERT(alpn.has_value());
      EXPECT_EQ(*alpn, bytes(c.chosen));
      auto acceptor = co_await std::move(*accepting).established();
      auto dialler = co_await std::move(*connecting).established();
      CO_ASSERT(acceptor.has_value() && dialler.has_value());
      EXPECT_EQ(acceptor->alpn(), bytes(c.chosen));
      EXPECT_EQ(dialler->alpn(), bytes(c.chosen));
      EXPECT_EQ(acceptor->remote_id(), d.id());
      EXPECT_EQ(dialler->remote_id(), a.id());
      EXPECT_EQ(acceptor->side(), Side::Acceptor);
      EXPECT_EQ(dialler->side(), Side::Dialler);
    }());
  }
}

// Refuse and Drop share one expected error, because destroying an unanswered attempt refuses it.
// Ignore and Unknown share the other: the dialler can't tell an endpoint that stays silent from
// one that does not exist.
TEST(MemoryNetwork, IncomingAnswersReachTheDialler) {
  enum class Answer { Refuse, Ignore, Drop, Unknown };
  struct Case {
    Answer answer;
    ConnectionError seen;
  };
  const Case cases[] = {
      {Answer::Refuse, ConnectionError::connection_closed(kConnectionRefused, {})},
      {Answer::Ignore, ConnectionError(ConnectionError::TimedOut)},
      {Answer::Drop, ConnectionError::connection_closed(kConnectionRefused, {})},
      {Answer::Unknown, ConnectionError(ConnectionError::TimedOut)},
  };
  auto rt = make_runtime(2);
  for (const Case& c : cases) {
    Network net;
    Endpoint d = bind_ep(net, 1);
    Endpoint a = bind_ep(net, 2);
    rt->block_on([&]() -> asio::awaitable<void> {
      // No endpoint is bound to id 9 in this network, so the dial itself succeeds and the failure
      // shows up on the connection.
      auto connecting = d.connect(c.answer == Answer::Unknown ? test_id(9) : a.id(), {bytes("a")});
      CO_ASSERT(connecting.has_value());
      if (c.answer != Answer::Unknown) {
        auto in = co_await a.accept();
        CO_ASSERT(in.has_value());
        EXPECT_FALSE(in->remote_address_validated());
        // Twelve characters cover the start of the network's address prefix and leave out the host
        // number, which depends on the order of binding.
        EXPECT_EQ(in->remote_address().to_string().substr(0, 12), "[fd00:6d65:6");
        if (c.answer == Answer::Refuse) std::move(*in).refuse();
        if (c.answer == Answer::Ignore) std::move(*in).ignore();
        // For Drop this is the answer itself. After Refuse or Ignore the handle has been used up,
        // and destroying it must not change the error the dialler sees.
        in.reset();
      }
      auto dialled = co_await std::move(*connecting).established();
      CO_ASSERT(!dialled.has_value());
      EXPECT_EQ(dialled.error(), c.seen);
    }());
  }
}

// One dial is accepted after one retry. The dialler holds the same `connecting` throughout, so the
// retry is seen by the acceptor alone.
TEST(MemoryNetwork, RetryComesBackValidatedOnce) {
  auto rt = make_runtime(2);
  Network net;
  Endpoint d = bind_ep(net, 1);
  Endpoint a = bind_ep(net, 2);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto connecting = d.connect(a.id(), {bytes("a")});
    CO_ASSERT(connecting.has_value());
    auto first = co_await a.accept();
    CO_ASSERT(first.has_value());
    EXPECT_FALSE(first->remote_address_validated());
    CO_ASSERT(std::move(*first).retry().has_value());
    auto second = co_await a.accept();
    CO_ASSERT(second.has_value());
    EXPECT_TRUE(second->remote_address_validated());
    auto again = std::move(*second).retry();
    CO_ASSERT(!again.has_value());  // a validated attempt is not retried twice
    // The refused retry hands the attempt back inside its error, so it is not lost and can still
    // be accepted.
    Incoming back = std::move(again.error()).into_incoming();
    auto accepting = std::move(back).accept();
    CO_ASSERT(accepting.has_value());
    auto acceptor = co_await std::move(*accepting).established();
    auto dialler = co_await std::move(*connecting).established();
    EXPECT_TRUE(acceptor.has_value() && dialler.has_value());
  }());
}

// Follows one endpoint from the clash over its id, through a close with two live connections, to
// another endpoint taking over the same id.
TEST(MemoryNetwork, EndpointCloseEndsItsConnectionsAndFreesTheId) {
  auto rt = make_runtime(2);
  Network net;
  Endpoint d = bind_ep(net, 1);
  Endpoint a = bind_ep(net, 2);
  EXPECT_EQ(net.bind(test_id(2), {}).error().kind(), BindErrorKind::IdInUse);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto p1 = co_await connect_pair(d, a, bytes("a"));
    auto p2 = co_await connect_pair(d, a, bytes("a"));
    CO_ASSERT(p1.dialler && p2.dialler);
    EXPECT_EQ(a.open_connections(), 2u);
    EXPECT_NE(p1.dialler.stable_id(), p2.dialler.stable_id());

    a.close(42, bytes("shutting down"));
    // One connection is checked from the dialler's side, which gets the code and reason, and the
    // other from the acceptor's side, which closed it and sees LocallyClosed.
    EXPECT_EQ(co_await p1.dialler.closed(), ConnectionError::application_closed(42, bytes("shutting down")));
    EXPECT_EQ((co_await p2.acceptor.closed()).kind(), ConnectionErrorKind::LocallyClosed);
    // Closing the links lowers the count of both endpoints, so the dialler becomes idle too
    // although it closed nothing.
    co_await a.wait_idle();
    co_await d.wait_idle();
    EXPECT_EQ(a.open_connections(), 0u);
    // On a closed endpoint accept() comes back empty instead of waiting for a dial.
    EXPECT_FALSE((co_await a.accept()).has_value());
    EXPECT_EQ(a.connect(d.id(), {bytes("a")}).error().kind(), ConnectErrorKind::EndpointStopping);

    // The id is free again; a new endpoint under it takes new connections.
    Endpoint a2 = bind_ep(net, 2);
    // The old handle `a` is still alive here, so it was close() that freed the id and not the
    // handle's destruction.
    auto p3 = co_await connect_pair(d, a2, bytes("a"));
    EXPECT_TRUE(p3.dialler && p3.acceptor);
  }());
}

// Cuts one of the dialler's two connections while a stream is being read on it; the other goes to
// a third endpoint and must survive.
TEST(MemoryNetwork, CutEndsBothSidesWithTimedOutAndWakesReaders) {
  auto rt = make_runtime(2);
  Network net;
  Endpoint d = bind_ep(net, 1);
  Endpoint a = bind_ep(net, 2);
  Endpoint other = bind_ep(net, 3);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(d, a, bytes("a"));
    auto q = co_await connect_pair(d, other, bytes("a"));
    CO_ASSERT(p.dialler && q.dialler);
    auto s = co_await p.dialler.open_uni();
    CO_ASSERT(s.has_value());
    // The write is what makes the stream known to the peer; without it accept_uni() below would go
    // on waiting.
    CO_ASSERT((co_await s->write_all(bytes("x"))).has_value());
    auto r = co_await p.acceptor.accept_uni();
    CO_ASSERT(r.has_value());
    std::uint8_t b[4];
    // Takes the single byte written, so the next read finds nothing and can end only through the
    // cut.
    CO_ASSERT((co_await r->read(b)).has_value());
    // The reader may be waiting already or may start after the cut; both must end in TimedOut. It
    // borrows the stream by reference, so it is joined below before the stream goes away.
    auto reader = rt->spawn([](RecvStream& r) -> asio::awaitable<void> {
      std::uint8_t b[4];
      auto got = co_await r.read(b);
      CO_ASSERT(!got.has_value());
      CO_ASSERT(got.error().connection_error() != nullptr);
      EXPECT_EQ(got.error().connection_error()->kind(), ConnectionErrorKind::TimedOut);
    }(*r));

    // The acceptor's id comes first although the other side dialled, since the order of the two
    // ids does not matter.
    net.cut(a.id(), d.id());
    EXPECT_EQ((co_await p.dialler.closed()).kind(), ConnectionErrorKind::TimedOut);
    EXPECT_EQ((co_await p.acceptor.closed()).kind(), ConnectionErrorKind::TimedOut);
    EXPECT_TRUE((co_await reader.join()).has_value());
    EXPECT_FALSE(q.dialler.close_reason().has_value());  // other pairs are untouched
  }());
}

// Checks that written frames stay hidden until the delay has passed on the clock, for the
// accepting side as well as for the writer waiting to hear that its data was taken.
TEST(MemoryNetwork, DelayHoldsStreamFramesOnTheClock) {
  auto rt = make_runtime(2);
  // Declared before the network, so it is destroyed after it, as the network's clock must outlive
  // its connections.
  ManualClock clock;
  Network net(clock);
  Endpoint d = bind_ep(net, 1);
  Endpoint a = bind_ep(net, 2);
  auto p = rt->block_on(connect_pair(d, a, bytes("a")));
  ASSERT_TRUE(p.dialler && p.acceptor);
  // Set after the pair is connected, so it applies to the stream frames written from here on.
  net.set_delay(1s);
  auto s = rt->block_on(p.dialler.open_uni());
  ASSERT_TRUE(s.has_value());
  // The write and the finish complete while the clock stands still: the delay holds back the
  // arrival and not the writer.
  ASSERT_TRUE(rt->block_on(s->write_all(bytes("late"))).has_value());
  ASSERT_TRUE(s->finish().has_value());

  auto [accepted_tx, accepted_rx] = base::async::oneshot<bool>();
  auto [got_tx, got_rx] = base::async::oneshot<Bytes>();
  // The task outlives this statement, so the lambda captures nothing and gets the connection and
  // senders by value, which keeps them in the coroutine itself.
  rt->spawn([](Connection c, base::async::OneshotSender<bool> accepted,
               base::async::OneshotSender<Bytes> out) -> asio::awaitable<void> {
    auto r = co_await c.accept_uni();
    CO_ASSERT(r.has_value());
    (void)accepted.send(true);
    auto got = co_await r->read_to_end(100);
    CO_ASSERT(got.has_value());
    (void)out.send(std::move(*got));
  }(p.acceptor, std::move(accepted_tx), std::move(got_tx)));
  auto [stopped_tx, stopped_rx] = base::async::oneshot<bool>();
  rt->spawn([](SendStream s, base::async::OneshotSender<bool> out) -> asio::awaitable<void> {
    // A result that holds an empty optional means the peer took the whole stream and sent no stop
    // code; the line below reports true just for that.
    auto st = co_await s.stopped();
    (void)out.send(st.has_value() && !st->has_value());
  }(std::move(*s), std::move(stopped_tx)));

  // The acceptor and the writer's stopped() both sleep until the frames are due: the stream itself reaches
  // the peer with its first frame.
  clock.wait_for_sleepers(2);
  // Both tasks are asleep now, so an empty channel shows that nothing came through early and not
  // that a task was slow to start.
  EXPECT_EQ(accepted_rx.try_recv().error().kind(), base::async::ChannelErrorKind::Empty);
  EXPECT_EQ(got_rx.try_recv().error().kind(), base::async::ChannelErrorKind::Empty);
  EXPECT_EQ(stopped_rx.try_recv().error().kind(), base::async::ChannelErrorKind::Empty);
  // Exactly the delay: accept() compares with now >= at, so reaching the due time is enough. Data
  // and finish were written at the same clock time and fall due together.
  clock.advance(1s);
  auto got = rt->block_on(got_rx.recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bytes("late"));
  auto stopped = rt->block_on(stopped_rx.recv());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
}

// Endpoints on two run times, many streams at once both ways, small windows: every byte arrives in order.
// A close overtakes the frames still on their way: what had arrived is read, then the close; the rest never
// comes, however far the clock moves on, and the writer learns the peer did not get it all.
TEST(MemoryNetwork, ACloseOvertakesFramesStillOnTheirWay) {
  auto rt = make_runtime(2);
  ManualClock clock;
  Network net(clock);
  Endpoint d = bind_ep(net, 1);
  Endpoint a = bind_ep(net, 2);
  auto p = rt->block_on(connect_pair(d, a, bytes("a")));
  ASSERT_TRUE(p.dialler && p.acceptor);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto s = co_await p.dialler.open_uni();
    CO_ASSERT(s.has_value());
    // Written with no delay set, so these four bytes have arrived before the close.
    CO_ASSERT((co_await s->write_all(bytes("here"))).has_value());
    auto r = co_await p.acceptor.accept_uni();
    CO_ASSERT(r.has_value());
    net.set_delay(1s);
    // Ten bytes that fall due one second later, after the close below.
    CO_ASSERT((co_await s->write_all(bytes("on the way"))).has_value());
    CO_ASSERT(s->finish().has_value());
    // The 4 bytes that arrived and the 10 on their way are both counted, since the count is taken
    // when they are written.
    EXPECT_EQ(net.stream_bytes(), 14u);
    p.dialler.close(5, bytes("now"));
    // Moves past the time at which the second write would have been due, so a read that looked at
    // the present time and not at the time of the close would wrongly return it.
    clock.advance(2s);

    // Has room for all 14 bytes, so a read of just "here" is not due to a short buffer.
    std::uint8_t buf[32];
    auto first = co_await r->read(buf);
    CO_ASSERT(first.has_value() && first->has_value());
    EXPECT_EQ(Bytes(buf, buf + **first), bytes("here"));
    auto next = co_await r->read(buf);
    CO_ASSERT(!next.has_value());
    CO_ASSERT(next.error().connection_error() != nullptr);
    EXPECT_EQ(*next.error().connection_error(), ConnectionError::application_closed(5, bytes("now")));
    auto stopped = co_await s->stopped();
    CO_ASSERT(!stopped.has_value());
    CO_ASSERT(stopped.error().connection_error() != nullptr);
    // The writer's side closed the connection itself, so it sees LocallyClosed and not the code it
    // sent.
    EXPECT_EQ(stopped.error().connection_error()->kind(), ConnectionErrorKind::LocallyClosed);
  }());
}

// Credit goes back in batches, but a reader that read everything sent on a stream hands back its credit at once,
// for the connection too: however much other streams hold unread, a writer waiting on that stream goes on.
TEST(MemoryNetwork, AReaderThatCaughtUpFreesTheConnectionsCredit) {
  auto rt = make_runtime(2);
  Network net;
  // Both windows are 32 KiB, so 28 KiB on one stream and 4 KiB on another fill the connection's
  // window while each stream still has room of its own.
  EndpointConfig config{.stream_receive_window = 32 * 1024, .receive_window = 32 * 1024};
  Endpoint d = bind_ep(net, 1, {"a"}, config);
  Endpoint a = bind_ep(net, 2, {"a"}, config);
  auto p = rt->block_on(connect_pair(d, a, bytes("a")));
  ASSERT_TRUE(p.dialler && p.acceptor);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto held = co_await p.dialler.open_uni();
    CO_ASSERT(held.has_value());
    // This stream is accepted but not read, so its 28 KiB hold most of the connection's window to
    // the end of the test.
    CO_ASSERT((co_await held->write_all(Bytes(28 * 1024, 1))).has_value());
    auto read = co_await p.dialler.open_uni();
    CO_ASSERT(read.has_value());
    CO_ASSERT((co_await read->write_all(Bytes(4 * 1024, 2))).has_value());
    // The connection's window is full now: the next write waits for credit.
    auto rt = base::async::RuntimeHandle::current();
    // Runs as a task of its own, because this write can't finish until the code below reads the
    // other 4 KiB.
    auto writer = rt->spawn([](SendStream s) -> asio::awaitable<void> {
      CO_ASSERT((co_await s.write_all(Bytes(4 * 1024, 3))).has_value());
      CO_ASSERT(s.finish().has_value());
    }(std::move(*read)));
    auto first = co_await p.acceptor.accept_uni();
    CO_ASSERT(first.has_value());
    // Streams come in the order of their ids, so the first accepted is `held` and this one is
    // `read`.
    auto second = co_await p.acceptor.accept_uni();
    CO_ASSERT(second.has_value());
    // Less than a quarter of the connection's window, but all that was sent on this stream.
    auto all = co_await second->read_to_end(64 * 1024);
    // Reading 4 KiB is less than the 8 KiB quarter that sends credit by itself. If being drained
    // did not count, the writer would wait for credit and this read for the writer, and neither
    // would go on.
    CO_ASSERT(all.has_value());
    Bytes want(4 * 1024, 2);
    want.insert(want.end(), 4 * 1024, 3);
    EXPECT_TRUE(*all == want);
    EXPECT_TRUE((co_await writer.join()).has_value());
  }());
}

// A read takes what several writes left on the stream at once, up to its buffer's room; a read that ends inside a
// write leaves the rest of that write to the next read.
// Two endpoints of a network of their own, connected, and a run time for them.
struct Connected {
  // Members are initialised in the order declared, and the initialiser of `p` needs the run time
  // and both endpoints, so it must stay last.
  std::unique_ptr<base::async::Runtime> rt = make_runtime(2);
  Network net;
  Endpoint d = bind_ep(net, 1);
  Endpoint a = bind_ep(net, 2);
  pemu::quic::testing::ConnectedPair p = rt->block_on(connect_pair(d, a, bytes("a")));
};

// The acceptor's half of a unidirectional stream on which the dialler wrote each of `pieces` (a write each) and
// then finished it; `sent` gets the bytes written.
asio::awaitable<std::optional<RecvStream>> written_uni(pemu::quic::testing::ConnectedPair& p,
                                                       const std::vector<Bytes>& pieces, Bytes& sent) {
  // The writes are finished before anyone reads, so the pieces lie on the stream as separate
  // writes. Together they must fit the stream's receive window, or write_all() would wait here for
  // good.
  auto out = co_await p.dialler.open_uni();
  EXPECT_TRUE(out.has_value());
  // Gives up with an empty result, as the stream can't be used; the caller checks for it.
  if (!out) co_return std::nullopt;
  for (const Bytes& piece : pieces) {
    auto written = co_await out->write_all(piece);
    EXPECT_TRUE(written.has_value());
    sent.insert(sent.end(), piece.begin(), piece.end());
  }
  EXPECT_TRUE(out->finish().has_value());
  auto in = co_await p.acceptor.accept_uni();
  EXPECT_TRUE(in.has_value());
  if (!in) co_return std::nullopt;
  co_return std::move(*in);
}

// Shows that reads are bounded by the buffer and not by the borders between writes, and that no
// byte is lost or moved when a read stops inside a write.
TEST(MemoryNetwork, AReadTakesSeveralWritesAtOnce) {
  Connected c;
  ASSERT_TRUE(c.p.dialler && c.p.acceptor);
  c.rt->block_on([&]() -> asio::awaitable<void> {
    std::vector<Bytes> pieces;
    // Sizes run from 10 to 49, 1180 bytes in all, and each piece is filled with its own index.
    // After a first read of 25, the remaining 1155 fit into a single buffer of 4096.
    for (int i = 0; i < 40; ++i) pieces.emplace_back(static_cast<std::size_t>(10 + i), static_cast<std::uint8_t>(i));
    Bytes sent;
    auto in = co_await written_uni(c.p, pieces, sent);
    CO_ASSERT(in.has_value());
    // The first read ends inside the third write (10 + 11 + 4 of its 12 bytes).
    std::size_t room = 25;
    Bytes got;
    std::vector<std::size_t> counts;
    for (;;) {
      Bytes buf(room);
      auto n = co_await in->read(buf);
      CO_ASSERT(n.has_value());
      // A success without a count is the end of the stream; it is not added to the counts.
      if (!*n) break;
      counts.push_back(**n);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
      room = 4096;
    }
    EXPECT_TRUE(got == sent);
    CO_ASSERT(!counts.empty());
    // The read filled its buffer exactly although it had to cross two borders between writes.
    EXPECT_EQ(counts[0], 25u);
    // A read per write would take 40 (the old reads did).
    EXPECT_LT(counts.size(), 10u) << counts.size() << " reads";
  }());
}

// Chunk reads keep the borders between writes, unlike ordinary reads. The steps mix both kinds to
// show that they share one position in the stream.
TEST(MemoryNetwork, AChunkReadHandsOverEachWriteAsItArrived) {
  Connected c;
  ASSERT_TRUE(c.p.dialler && c.p.acceptor);
  c.rt->block_on([&]() -> asio::awaitable<void> {
    std::vector<Bytes> pieces;
    for (const std::size_t size : {100u, 50u, 30u, 7u}) {
      Bytes piece(size);
      // The pattern starts at a different value in each piece (0, 31, 62, 93), so swapped or
      // shifted pieces would not match what was sent.
      for (std::size_t k = 0; k < size; ++k) piece[k] = static_cast<std::uint8_t>(pieces.size() * 31 + k);
      pieces.push_back(std::move(piece));
    }
    Bytes sent;
    auto in = co_await written_uni(c.p, pieces, sent);
    CO_ASSERT(in.has_value());
    EXPECT_TRUE(in->chunks_without_copy());
    // A chunk read never spans two writes; a `max` below a write's rest takes part of it, and an ordinary read
    // goes on where the chunk reads left off.
    struct Step {
      std::size_t max;  // 0: an ordinary read into 1000 bytes
      std::size_t want;
    };
    // The first step takes the whole write of 100, the second 20 of the 50, and the third the 30
    // left of it although it asks for 1000. The ordinary read then takes the last two writes
    // together, 30 + 7 = 37.
    const std::vector<Step> steps = {{1000, 100}, {20, 20}, {1000, 30}, {0, 37}};
    Bytes got;
    for (const Step& step : steps) {
      if (step.max) {
        auto chunk = co_await in->read_chunk(step.max);
        CO_ASSERT(chunk.has_value() && chunk->has_value());
        EXPECT_EQ((*chunk)->size(), step.want) << "max " << step.max;
        got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
      } else {
        Bytes buf(1000);
        auto n = co_await in->read(buf);
        CO_ASSERT(n.has_value() && n->has_value());
        EXPECT_EQ(**n, step.want);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
      }
    }
    EXPECT_TRUE(got == sent);
    // With all 187 bytes read and the stream finished, a chunk read succeeds without a chunk.
    auto end = co_await in->read_chunk(1000);
    CO_ASSERT(end.has_value());
    EXPECT_FALSE(end->has_value());
  }());
}

// Sends 16 streams of 256 KiB to an echoing peer on another run time. A payload is 32 times the
// stream window and just 4 streams may be open at once, so tasks wait for credit and slots and are
// woken across run times.
TEST(MemoryNetwork, StreamsAcrossRunTimes) {
  constexpr int kStreams = 16;
  constexpr std::size_t kSize = 256 * 1024;
  auto rt1 = make_runtime(2);
  auto rt2 = make_runtime(2);
  Network net;
  EndpointConfig small{.stream_receive_window = 8 * 1024, .receive_window = 32 * 1024,
                       .max_concurrent_bidi_streams = 4, .max_concurrent_uni_streams = 4};
  Endpoint d = bind_ep(net, 1, {"a"}, small);
  Endpoint a = bind_ep(net, 2, {"a"}, small);
  // Dialled before the server task exists; the attempt waits in the endpoint's queue until it is
  // accepted.
  auto connecting = d.connect(a.id(), {bytes("a")});
  ASSERT_TRUE(connecting.has_value());

  // Acceptor on rt2: echoes every stream back, byte for byte.
  auto server = rt2->spawn([](Endpoint a) -> asio::awaitable<void> {
    auto in = co_await a.accept();
    CO_ASSERT(in.has_value());
    auto accepting = std::move(*in).accept();
    CO_ASSERT(accepting.has_value());
    auto conn = co_await std::move(*accepting).established();
    CO_ASSERT(conn.has_value());
    auto rt = base::async::RuntimeHandle::current();
    std::vector<base::async::JoinHandle<>> echoes;
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await conn->accept_bi();
      CO_ASSERT(s.has_value());
      // Each echo gets a task of its own, so the loop can go on accepting while earlier streams
      // are still busy.
      echoes.push_back(rt->spawn([](BiStream s) -> asio::awaitable<void> {
        // Smaller than the 5000 bytes the client writes at a time, so reads and writes don't line
        // up.
        std::vector<std::uint8_t> buf(3000);
        for (;;) {
          auto n = co_await s.recv.read(buf);
          CO_ASSERT(n.has_value());
          if (!*n) break;
          CO_ASSERT((co_await s.send.write_all(std::span(buf).first(**n))).has_value());
        }
        CO_ASSERT(s.send.finish().has_value());
      }(std::move(*s))));
    }
    for (auto& e : echoes) EXPECT_TRUE((co_await e.join()).has_value());
    // Keeps the connection's handle until the client closes, so that it is not dropped while
    // echoed data is still being read.
    co_await conn->closed();
  }(a));

  auto conn = rt1->block_on(std::move(*connecting).established());
  ASSERT_TRUE(conn.has_value());
  std::vector<base::async::JoinHandle<>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(rt1->spawn([](Connection c, int i) -> asio::awaitable<void> {
      auto s = co_await c.open_bi();
      CO_ASSERT(s.has_value());
      Bytes data(kSize);
      // The stream's number shifts the pattern, so data that ended up on the wrong stream would
      // not compare equal.
      for (std::size_t k = 0; k < kSize; ++k) data[k] = static_cast<std::uint8_t>(k * 7 + i);
      auto rt = base::async::RuntimeHandle::current();
      // Writes while the code below reads. Writing everything first would stall: with the echo
      // unread, its window fills, the server stops reading, and then this direction fills too.
      // `data` is borrowed, so the writer is joined before it goes away.
      auto writer = rt->spawn([](SendStream s, const Bytes& data) -> asio::awaitable<void> {
        for (std::size_t off = 0; off < data.size(); off += 5000) {
          // The last piece is shorter: 52 pieces make 260000 bytes and the 53rd carries the
          // remaining 2144.
          auto piece = std::span(data).subspan(off, std::min<std::size_t>(5000, data.size() - off));
          CO_ASSERT((co_await s.write_all(piece)).has_value());
        }
        CO_ASSERT(s.finish().has_value());
      }(std::move(s->send), data));
      // The limit is exactly the size sent, which is allowed; a longer echo would be an error.
      auto back = co_await s->recv.read_to_end(kSize);
      CO_ASSERT(back.has_value());
      EXPECT_TRUE(*back == data);
      EXPECT_TRUE((co_await writer.join()).has_value());
    }(*conn, i)));
  }
  for (auto& c : clients) EXPECT_TRUE(rt1->block_on(c.join()).has_value());
  // Comes after the clients have been joined, so no stream is cut short. It also ends the server's
  // wait on closed(), without which the join below would not return.
  conn->close(0, {});
  EXPECT_TRUE(rt2->block_on(server.join()).has_value());
  // Each endpoint is awaited on its own run time; the single close must have brought both counts
  // to zero.
  rt1->block_on(d.wait_idle());
  rt2->block_on(a.wait_idle());
}

}  // namespace
}  // namespace pemu::quic::memory
