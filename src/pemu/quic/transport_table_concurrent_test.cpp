// The stream and connection semantics every transport must show, one table run per transport and per side
// that opens the streams.
#include "pemu/testing/lossy_socket.hpp"
#include "pemu/testing/quic_transport.hpp"

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/testing/co_assert.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <tuple>

namespace pemu::quic {
namespace {

using base::async::steady_clock;
using base::async::testing::first_of;
using base::async::testing::make_runtime;
using namespace std::chrono_literals;

// How long a probe waits to show that an operation is still pending. A correct transport never completes
// the probed operation, so the outcome does not depend on this figure.
constexpr auto kPendingProbe = 20ms;

struct TransportRow {
  std::string name;
  std::function<std::unique_ptr<testing::TransportFactory>(base::async::RuntimeHandle)> make;
};

// One row per implementation of the adapter; each runs the whole table.
std::vector<TransportRow> transports() {
  return {{"memory", [](base::async::RuntimeHandle) { return testing::memory_transport(); }},
          {"quic", [](base::async::RuntimeHandle rt) { return testing::quic_transport(rt); }},
          {"quic_lossy", [](base::async::RuntimeHandle rt) {
             // 5% loss and 5% reordering of what each endpoint receives, the same for every run.
             return testing::quic_transport(rt, [seed = std::uint64_t{0}](std::unique_ptr<DatagramSocket> s) mutable {
               return testing::lossy(std::move(s), {.drop = 0.05, .reorder = 0.05, .seed = ++seed});
             });
           }}};
}

enum class Opener { Dialler, Acceptor };

void PrintTo(const TransportRow& row, std::ostream* os) { *os << row.name; }
void PrintTo(Opener o, std::ostream* os) { *os << (o == Opener::Dialler ? "dialler opens" : "acceptor opens"); }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 9));
  return b;
}

// Completes after `d` on the steady clock.
asio::awaitable<void> pause(std::chrono::milliseconds d) { co_await steady_clock().sleep(d); }

class TransportTable : public ::testing::TestWithParam<std::tuple<TransportRow, Opener>> {
 protected:
  void SetUp() override { connect({}); }

  void connect(const testing::Limits& limits) {
    pair_ = {};
    factory_ = std::get<0>(GetParam()).make(rt_->handle());
    a_ = factory_->bind(testing::test_id(1), {alpn_}, limits);
    b_ = factory_->bind(testing::test_id(2), {alpn_}, limits);
    pair_ = rt_->block_on(testing::connect_pair(a_, b_, alpn_));
    ASSERT_TRUE(pair_.dialler && pair_.acceptor);
  }

  bool dialler_opens() const { return std::get<1>(GetParam()) == Opener::Dialler; }
  Connection& opener() { return dialler_opens() ? pair_.dialler : pair_.acceptor; }
  Connection& peer() { return dialler_opens() ? pair_.acceptor : pair_.dialler; }
  // The low two bits of the opener's stream ids.
  StreamId bidi_base() const { return dialler_opens() ? 0 : 1; }
  StreamId uni_base() const { return dialler_opens() ? 2 : 3; }

  template <class F>
  void run(F body) {
    rt_->block_on(body());
  }

  std::unique_ptr<base::async::Runtime> rt_ = make_runtime(4);
  Bytes alpn_ = alpn_bytes("test/1");
  std::unique_ptr<testing::TransportFactory> factory_;
  Endpoint a_, b_;
  testing::ConnectedPair pair_;
};

TEST_P(TransportTable, FinishGivesTheEndOfTheStream) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await opener().open_bi();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await s->send.write_all(bytes("hello"))).has_value());
    CO_ASSERT(s->send.finish().has_value());
    EXPECT_EQ(s->send.finish().error().kind(), ClosedStreamKind::ClosedStream);

    auto r = co_await peer().accept_bi();
    CO_ASSERT(r.has_value());
    auto got = co_await r->recv.read_to_end(100);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, bytes("hello"));
    std::uint8_t b;
    auto again = co_await r->recv.read(std::span(&b, 1));
    CO_ASSERT(again.has_value());
    EXPECT_FALSE(again->has_value());  // the end, again

    // The answer on the other half, and the opener sees its end too.
    CO_ASSERT((co_await r->send.write_all(bytes("world"))).has_value());
    CO_ASSERT(r->send.finish().has_value());
    auto back = co_await s->recv.read_to_end(100);
    CO_ASSERT(back.has_value());
    EXPECT_EQ(*back, bytes("world"));
    auto all = co_await s->send.stopped();
    CO_ASSERT(all.has_value());
    EXPECT_FALSE(all->has_value());  // the peer has it all; nobody stopped it

    // An exact read past the end says how much came.
    auto short_one = co_await opener().open_uni();
    CO_ASSERT(short_one.has_value());
    CO_ASSERT((co_await short_one->write_all(bytes("abc"))).has_value());
    CO_ASSERT(short_one->finish().has_value());
    auto rs = co_await peer().accept_uni();
    CO_ASSERT(rs.has_value());
    std::uint8_t five[5];
    auto exact = co_await rs->read_exact(five);
    CO_ASSERT(!exact.has_value());
    EXPECT_EQ(exact.error().kind(), ReadExactErrorKind::FinishedEarly);
    EXPECT_EQ(exact.error().read, 3u);

    // A stream finished without data reaches the peer and reads as empty.
    auto u = co_await opener().open_uni();
    CO_ASSERT(u.has_value());
    CO_ASSERT(u->finish().has_value());
    auto ru = co_await peer().accept_uni();
    CO_ASSERT(ru.has_value());
    auto empty = co_await ru->read_to_end(0);
    CO_ASSERT(empty.has_value());
    EXPECT_TRUE(empty->empty());
  });
}

TEST_P(TransportTable, ReadsWithoutWaitingTakeWhatArrivedAndLeaveTheRestToTheWaitingReads) {
  run([&]() -> asio::awaitable<void> {
    // Less than the stream's window, written in pieces and finished; once the writer sees it all acknowledged,
    // every byte is at the reader.
    const Bytes data = pattern(50'000, 3);
    auto s = co_await opener().open_uni();
    CO_ASSERT(s.has_value());
    for (std::size_t at = 0; at < data.size(); at += 7'001) {
      const std::size_t n = std::min<std::size_t>(7'001, data.size() - at);
      CO_ASSERT((co_await s->write_all(std::span(data).subspan(at, n))).has_value());
    }
    CO_ASSERT(s->finish().has_value());
    auto r = co_await peer().accept_uni();
    CO_ASSERT(r.has_value());
    auto all = co_await s->stopped();
    CO_ASSERT(all.has_value());
    EXPECT_FALSE(all->has_value());

    // Copies and chunks taken in turn, each at most what was asked for, give the stream in order.
    Bytes got;
    for (int turn = 0;; ++turn) {
      if (turn % 2 == 0) {
        Bytes buf(3'000);
        const std::size_t n = r->try_read(buf);
        if (n == 0) break;
        CO_ASSERT(n <= buf.size());
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      } else {
        std::optional<Bytes> chunk = r->try_read_chunk(5'000);
        if (!chunk) break;
        CO_ASSERT(!chunk->empty() && chunk->size() <= 5'000);
        got.insert(got.end(), chunk->begin(), chunk->end());
      }
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    // The end is not at hand: it is the waiting read's to give.
    Bytes buf(10);
    EXPECT_EQ(r->try_read(buf), 0u);
    EXPECT_FALSE(r->try_read_chunk(10).has_value());
    auto end = co_await r->read(buf);
    CO_ASSERT(end.has_value());
    EXPECT_FALSE(end->has_value());

    // Nothing at hand while the peer sends nothing more, nor after a reset (the read reports it) or a stop.
    auto b = co_await opener().open_bi();
    CO_ASSERT(b.has_value());
    CO_ASSERT((co_await b->send.write_all(bytes("x"))).has_value());
    auto rb = co_await peer().accept_bi();
    CO_ASSERT(rb.has_value());
    std::uint8_t one = 0;
    auto first = co_await rb->recv.read(std::span(&one, 1));
    CO_ASSERT(first.has_value() && first->has_value());
    EXPECT_EQ(one, 'x');
    EXPECT_EQ(rb->recv.try_read(buf), 0u);
    EXPECT_FALSE(rb->recv.try_read_chunk(10).has_value());
    CO_ASSERT(b->send.reset(7).has_value());
    auto reset = co_await rb->recv.read(buf);
    CO_ASSERT(!reset.has_value());
    EXPECT_EQ(reset.error().kind(), ReadErrorKind::Reset);
    EXPECT_EQ(rb->recv.try_read(buf), 0u);
    EXPECT_FALSE(rb->recv.try_read_chunk(10).has_value());

    auto c = co_await opener().open_uni();
    CO_ASSERT(c.has_value());
    CO_ASSERT((co_await c->write_all(bytes("abc"))).has_value());
    auto rc = co_await peer().accept_uni();
    CO_ASSERT(rc.has_value());
    CO_ASSERT(rc->stop(5).has_value());
    EXPECT_EQ(rc->try_read(buf), 0u);
    EXPECT_FALSE(rc->try_read_chunk(10).has_value());
  });
}

TEST_P(TransportTable, SharedWritesArriveWholeAndStayInTheWritersBufferWhereChunksAreHandedOver) {
  run([&]() -> asio::awaitable<void> {
    // Less than the stream's window, written as two slices of one shared buffer after a plain write.
    const auto owner = std::make_shared<const Bytes>(pattern(40'000, 5));
    const std::span<const std::uint8_t> all(*owner);
    auto s = co_await opener().open_uni();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await s->write_all(bytes("head"))).has_value());
    auto first = s->write_all_shared(SharedBytes{owner, all.first(15'000)});
    CO_ASSERT((co_await std::move(first)).has_value());
    auto rest = s->write_all_shared(SharedBytes{owner, all.subspan(15'000)});
    CO_ASSERT((co_await std::move(rest)).has_value());
    CO_ASSERT(s->finish().has_value());
    auto r = co_await peer().accept_uni();
    CO_ASSERT(r.has_value());
    const bool handed_over = r->chunks_without_copy();

    // Waiting reads and reads without waiting in turn, each at most what was asked for.
    Bytes got;
    std::size_t in_writers_buffer = 0;
    for (int turn = 0;; ++turn) {
      std::optional<SharedBytes> chunk;
      if (turn % 2 == 0) {
        auto next = co_await r->read_shared_chunk(6'000);
        CO_ASSERT(next.has_value());
        if (!*next) break;
        chunk = std::move(**next);
      } else {
        chunk = r->try_read_shared_chunk(9'000);
        if (!chunk) continue;
      }
      CO_ASSERT(chunk->owner != nullptr);
      CO_ASSERT(!chunk->data.empty() && chunk->data.size() <= (turn % 2 == 0 ? 6'000u : 9'000u));
      CO_ASSERT(chunk->data.data() >= chunk->owner->data() &&
                chunk->data.data() + chunk->data.size() <= chunk->owner->data() + chunk->owner->size());
      if (chunk->owner == owner) {
        // Where the writer's bytes are, at their place in the stream.
        EXPECT_EQ(chunk->data.data(), owner->data() + (got.size() - 4));
        in_writers_buffer += chunk->data.size();
      }
      got.insert(got.end(), chunk->data.begin(), chunk->data.end());
    }
    Bytes want = bytes("head");
    want.insert(want.end(), owner->begin(), owner->end());
    EXPECT_TRUE(got == want);
    // The in-process transport hands the writer's buffer over; the others copy it.
    EXPECT_EQ(in_writers_buffer, handed_over ? owner->size() : 0u);
    // Once everything was read, the transport holds no part of the buffer.
    auto done = co_await s->stopped();
    CO_ASSERT(done.has_value());
    EXPECT_EQ(owner.use_count(), 1);
  });
}

TEST_P(TransportTable, ResetCodeFailsThePeersRead) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await opener().open_uni();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await s->write_all(bytes("partial"))).has_value());
    CO_ASSERT(s->reset(7).has_value());
    EXPECT_FALSE(s->finish().has_value());
    EXPECT_FALSE((co_await s->write(bytes("more"))).has_value());

    auto r = co_await peer().accept_uni();
    CO_ASSERT(r.has_value());
    auto got = co_await r->read_to_end(100);
    CO_ASSERT(!got.has_value());
    const ReadError* e = got.error().read_error();
    CO_ASSERT(e != nullptr);
    EXPECT_EQ(e->kind(), ReadErrorKind::Reset);
    EXPECT_EQ(e->code, 7u);
    EXPECT_EQ(got.error().to_string(), "stream reset by peer: error 7");
  });
}

TEST_P(TransportTable, StopCodeFailsThePeersWriteAndStopped) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await opener().open_bi();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await s->send.write_all(bytes("x"))).has_value());
    auto r = co_await peer().accept_bi();
    CO_ASSERT(r.has_value());
    CO_ASSERT(r->recv.stop(9).has_value());
    EXPECT_FALSE(r->recv.stop(9).has_value());  // already stopped

    auto stopped = co_await s->send.stopped();
    CO_ASSERT(stopped.has_value());
    EXPECT_EQ(*stopped, std::optional<VarInt>(9));
    auto w = co_await s->send.write(bytes("y"));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().kind(), WriteErrorKind::Stopped);
    EXPECT_EQ(w.error().code, 9u);

    // The other direction of the stream is untouched.
    CO_ASSERT((co_await r->send.write_all(bytes("still here"))).has_value());
    CO_ASSERT(r->send.finish().has_value());
    auto back = co_await s->recv.read_to_end(100);
    CO_ASSERT(back.has_value());
    EXPECT_EQ(*back, bytes("still here"));
  });
}

TEST_P(TransportTable, CloseCodeAndReasonReachThePeerAndWakeWaiters) {
  const Bytes reason = {'b', 'y', 'e', 0x00, 0xff, '!'};
  run([&]() -> asio::awaitable<void> {
    auto s = co_await opener().open_bi();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await s->send.write_all(bytes("x"))).has_value());
    auto r = co_await peer().accept_bi();
    CO_ASSERT(r.has_value());
    std::uint8_t one;
    CO_ASSERT((co_await r->recv.read_exact(std::span(&one, 1))).has_value());

    // Waiters on both sides, parked before the close.
    auto peer_read = rt_->spawn([](RecvStream& rs) -> asio::awaitable<void> {
      std::uint8_t b;
      auto got = co_await rs.read(std::span(&b, 1));
      CO_ASSERT(!got.has_value());
      EXPECT_EQ(got.error().kind(), ReadErrorKind::ConnectionLost);
      CO_ASSERT(got.error().connection_error() != nullptr);
      EXPECT_EQ(got.error().connection_error()->kind(), ConnectionErrorKind::ApplicationClosed);
    }(r->recv));
    auto peer_accept = rt_->spawn([](Connection c) -> asio::awaitable<void> {
      auto got = co_await c.accept_uni();
      EXPECT_FALSE(got.has_value());
    }(peer()));
    auto own_read = rt_->spawn([](RecvStream& rs) -> asio::awaitable<void> {
      std::uint8_t b;
      auto got = co_await rs.read(std::span(&b, 1));
      CO_ASSERT(!got.has_value());
      CO_ASSERT(got.error().connection_error() != nullptr);
      EXPECT_EQ(got.error().connection_error()->kind(), ConnectionErrorKind::LocallyClosed);
    }(s->recv));
    co_await pause(kPendingProbe);  // lets the three tasks park

    EXPECT_FALSE(opener().close_reason().has_value());
    opener().close(7, reason);
    opener().close(8, bytes("again"));  // changes nothing

    ConnectionError seen = co_await peer().closed();
    EXPECT_EQ(seen, ConnectionError::application_closed(7, reason));
    EXPECT_EQ(seen.code, 7u);
    EXPECT_EQ(seen.reason, reason);
    EXPECT_EQ(seen.to_string(), "closed by peer: 7 (bye\\x00\\xff!)");
    auto here = opener().close_reason();
    CO_ASSERT(here.has_value());
    EXPECT_EQ(here->kind(), ConnectionErrorKind::LocallyClosed);
    EXPECT_EQ((co_await opener().closed()).kind(), ConnectionErrorKind::LocallyClosed);

    for (auto* h : {&peer_read, &peer_accept, &own_read}) EXPECT_TRUE((co_await h->join()).has_value());
    auto open = co_await opener().open_bi();
    CO_ASSERT(!open.has_value());
    EXPECT_EQ(open.error().kind(), ConnectionErrorKind::LocallyClosed);
    auto w = co_await s->send.write(bytes("late"));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().kind(), WriteErrorKind::ConnectionLost);
  });
}

// A close does not take back what already reached a side: the data and the finish that arrived before it are
// read first, on the closing side and on its peer, and the close shows only after the end.
TEST_P(TransportTable, WhatArrivedBeforeACloseIsReadBeforeTheClose) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await opener().open_bi();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await s->send.write_all(bytes("x"))).has_value());
    auto r = co_await peer().accept_bi();
    CO_ASSERT(r.has_value());
    std::uint8_t one;
    CO_ASSERT((co_await r->recv.read_exact(std::span(&one, 1))).has_value());

    // Both halves carry their last bytes and finish; stopped() ends once the other side has all of it.
    CO_ASSERT((co_await s->send.write_all(bytes("last words"))).has_value());
    CO_ASSERT(s->send.finish().has_value());
    CO_ASSERT((co_await r->send.write_all(bytes("the answer"))).has_value());
    CO_ASSERT(r->send.finish().has_value());
    auto mine = co_await s->send.stopped();
    CO_ASSERT(mine.has_value() && !mine->has_value());
    auto theirs = co_await r->send.stopped();
    CO_ASSERT(theirs.has_value() && !theirs->has_value());

    opener().close(7, bytes("bye"));
    EXPECT_EQ(co_await peer().closed(), ConnectionError::application_closed(7, bytes("bye")));
    auto at_peer = co_await r->recv.read_to_end(100);
    CO_ASSERT(at_peer.has_value());
    EXPECT_EQ(*at_peer, bytes("last words"));
    auto here = co_await s->recv.read_to_end(100);
    CO_ASSERT(here.has_value());
    EXPECT_EQ(*here, bytes("the answer"));
    std::uint8_t b;
    auto again = co_await r->recv.read(std::span(&b, 1));
    CO_ASSERT(again.has_value());
    EXPECT_FALSE(again->has_value());  // the end, again
  });
}

TEST_P(TransportTable, StreamsArriveWithTheirFirstFrameInIdOrder) {
  run([&]() -> asio::awaitable<void> {
    std::vector<BiStream> bi;
    std::vector<SendStream> uni;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await opener().open_bi();
      CO_ASSERT(s.has_value());
      EXPECT_EQ(s->send.id(), bidi_base() + 4 * i);
      EXPECT_EQ(s->recv.id(), s->send.id());
      bi.push_back(std::move(*s));
    }
    for (int i = 0; i < 2; ++i) {
      auto s = co_await opener().open_uni();
      CO_ASSERT(s.has_value());
      EXPECT_EQ(s->id(), uni_base() + 4 * i);
      uni.push_back(std::move(*s));
    }

    // Opened but silent: the peer does not see it yet.
    int winner = co_await first_of([&]() -> asio::awaitable<void> { (void)co_await peer().accept_bi(); }(),
                                   pause(kPendingProbe));
    EXPECT_EQ(winner, 1);

    // Data on the last stream of each kind brings the lower ones along, accepted in id order.
    CO_ASSERT((co_await bi[2].send.write_all(bytes("bi 2"))).has_value());
    CO_ASSERT((co_await uni[1].write_all(bytes("uni 1"))).has_value());
    for (auto& s : bi) CO_ASSERT(s.send.finish().has_value());
    for (auto& s : uni) CO_ASSERT(s.finish().has_value());
    for (int i = 0; i < 3; ++i) {
      auto r = co_await peer().accept_bi();
      CO_ASSERT(r.has_value());
      EXPECT_EQ(r->recv.id(), bidi_base() + 4 * i);
      auto got = co_await r->recv.read_to_end(100);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(*got, i == 2 ? bytes("bi 2") : Bytes{});
    }
    for (int i = 0; i < 2; ++i) {
      auto r = co_await peer().accept_uni();
      CO_ASSERT(r.has_value());
      EXPECT_EQ(r->id(), uni_base() + 4 * i);
      auto got = co_await r->read_to_end(100);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(*got, i == 1 ? bytes("uni 1") : Bytes{});
    }

    // The peer's own streams number from its own base.
    auto mine = co_await peer().open_uni();
    CO_ASSERT(mine.has_value());
    EXPECT_EQ(mine->id(), (uni_base() ^ 1));
  });
}

TEST_P(TransportTable, ReadToEndRefusesMoreThanItsLimit) {
  struct Case {
    std::size_t size, limit;
    bool fits;
  };
  const Case cases[] = {{0, 0, true},   {1, 0, false},  {10, 10, true},
                        {11, 10, false}, {200000, 200000, true}, {200001, 200000, false}};
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      // (No SCOPED_TRACE: gtest keeps traces per thread, and a coroutine moves between threads.)
      const std::string where = std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit);
      Bytes data = pattern(c.size, 3);
      auto s = co_await opener().open_uni();
      CO_ASSERT(s.has_value());
      // The writer runs on its own task: a stream longer than the windows needs the reader.
      auto writer = rt_->spawn([](SendStream s, Bytes data) -> asio::awaitable<void> {
        auto w = co_await s.write_all(data);
        if (w) (void)s.finish();
      }(std::move(*s), data));
      auto r = co_await peer().accept_uni();
      CO_ASSERT(r.has_value());
      auto got = co_await r->read_to_end(c.limit);
      if (c.fits) {
        CO_ASSERT(got.has_value());
        EXPECT_TRUE(*got == data) << where;
      } else {
        CO_ASSERT(!got.has_value());
        EXPECT_EQ(got.error().kind(), ReadToEndErrorKind::TooLong) << where;
      }
      *r = RecvStream();  // stops an unread stream, which ends the writer's wait
      EXPECT_TRUE((co_await writer.join()).has_value());
    }
  });
}

TEST_P(TransportTable, FlowControlHoldsTheWriterUntilTheReaderReads) {
  const testing::Limits limits;  // stream window 64 KiB, connection window 96 KiB
  run([&]() -> asio::awaitable<void> {
    Bytes data = pattern(1 << 20, 5);
    auto s1 = co_await opener().open_uni();
    auto s2 = co_await opener().open_uni();
    CO_ASSERT(s1.has_value() && s2.has_value());
    auto n1 = co_await s1->write(data);
    CO_ASSERT(n1.has_value());
    EXPECT_GT(*n1, 0u);
    EXPECT_LE(*n1, limits.stream_window);  // held by the stream's window
    auto n2 = co_await s2->write(data);
    CO_ASSERT(n2.has_value());
    EXPECT_GT(*n2, 0u);
    EXPECT_LE(*n1 + *n2, limits.connection_window);  // and by the connection's

    // Both writers are held now: a write on either waits.
    std::size_t sent1 = *n1;
    int winner = co_await first_of(
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto n = co_await s1->write(std::span(data).subspan(sent1));
            if (!n) co_return;
            sent1 += *n;
          }
        }(),
        pause(kPendingProbe));
    EXPECT_EQ(winner, 1);

    // Reading resumes them; every byte arrives in order.
    auto w1 = rt_->spawn([](SendStream s, Bytes data, std::size_t from) -> asio::awaitable<void> {
      CO_ASSERT((co_await s.write_all(std::span(data).subspan(from))).has_value());
      CO_ASSERT(s.finish().has_value());
    }(std::move(*s1), data, sent1));
    auto w2 = rt_->spawn([](SendStream s, Bytes data, std::size_t from) -> asio::awaitable<void> {
      CO_ASSERT((co_await s.write_all(std::span(data).subspan(from))).has_value());
      CO_ASSERT(s.finish().has_value());
    }(std::move(*s2), data, *n2));
    for (int i = 0; i < 2; ++i) {
      auto r = co_await peer().accept_uni();
      CO_ASSERT(r.has_value());
      auto got = co_await r->read_to_end(data.size());
      CO_ASSERT(got.has_value());
      EXPECT_TRUE(*got == data);
    }
    EXPECT_TRUE((co_await w1.join()).has_value());
    EXPECT_TRUE((co_await w2.join()).has_value());
  });
}

TEST_P(TransportTable, PiecesGoOutInOrderAcrossTheFlowControlWindow) {
  const testing::Limits limits;  // stream window 64 KiB, connection window 96 KiB
  run([&]() -> asio::awaitable<void> {
    // Uneven pieces of two buffers and an empty one, together several windows long: each write takes what the
    // window allows, ending inside a piece or between two.
    const auto a = std::make_shared<const Bytes>(pattern(200'000, 7));
    const auto b = std::make_shared<const Bytes>(pattern(70'001, 8));
    const std::span<const std::uint8_t> as(*a), bs(*b);
    std::vector<SharedBytes> pieces = {{a, as.first(1)},          {b, bs.first(50'000)}, {a, as.subspan(1, 99'999)},
                                       {b, bs.first(0)},           {b, bs.subspan(50'000)}, {a, as.subspan(100'000)}};
    Bytes want;
    for (const SharedBytes& p : pieces) want.insert(want.end(), p.data.begin(), p.data.end());
    auto s = co_await opener().open_uni();
    CO_ASSERT(s.has_value());
    auto writer = rt_->spawn([](SendStream s, std::vector<SharedBytes> pieces) -> asio::awaitable<void> {
      auto op = s.write_all_pieces(std::move(pieces));
      CO_ASSERT((co_await std::move(op)).has_value());
      CO_ASSERT(s.finish().has_value());
    }(std::move(*s), std::move(pieces)));
    auto r = co_await peer().accept_uni();
    CO_ASSERT(r.has_value());
    auto got = co_await r->read_to_end(want.size());
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->size(), want.size());
    EXPECT_TRUE(*got == want);
    EXPECT_TRUE((co_await writer.join()).has_value());
    // Nothing keeps the buffers once the stream is read.
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 1);
  });
}

// A stream read to its end must not wait for another stream to be read, even when that other stream's unread
// data arrives after the last read and holds more than half the connection window while the writer is held by
// the connection limit.
TEST_P(TransportTable, UnreadDataOfOneStreamDoesNotHoldAReaderOfAnother) {
  const testing::Limits limits;  // stream window 64 KiB, connection window 96 KiB
  run([&]() -> asio::awaitable<void> {
    auto s1 = co_await opener().open_uni();
    auto s2 = co_await opener().open_uni();
    CO_ASSERT(s1.has_value() && s2.has_value());
    const Bytes head = pattern(limits.connection_window / 3, 1);
    CO_ASSERT((co_await s1->write_all(head)).has_value());
    auto r1 = co_await peer().accept_uni();
    CO_ASSERT(r1.has_value());
    Bytes got(head.size());
    CO_ASSERT((co_await r1->read_exact(got)).has_value());
    EXPECT_TRUE(got == head);

    // Only now does the other stream fill its window, and nobody reads it yet.
    const Bytes other = pattern(limits.stream_window, 2);
    auto w2 = rt_->spawn([](SendStream s, Bytes data) -> asio::awaitable<void> {
      CO_ASSERT((co_await s.write_all(data)).has_value());
      CO_ASSERT(s.finish().has_value());
    }(std::move(*s2), other));
    const Bytes tail = pattern(4 * limits.connection_window, 3);
    auto w1 = rt_->spawn([](SendStream s, Bytes data) -> asio::awaitable<void> {
      CO_ASSERT((co_await s.write_all(data)).has_value());
      CO_ASSERT(s.finish().has_value());
    }(std::move(*s1), tail));

    // The rest of the first stream arrives although the second is not read. A transport that held it would
    // hold it for good; the bound only turns that into a failure instead of a hang.
    std::optional<std::expected<Bytes, ReadToEndError>> rest;
    const auto read_rest = [&]() -> asio::awaitable<void> { rest = co_await r1->read_to_end(tail.size()); };
    const int winner = co_await first_of(read_rest(), pause(60'000ms));
    CO_ASSERT(winner == 0);
    CO_ASSERT(rest && rest->has_value());
    EXPECT_TRUE(**rest == tail);
    EXPECT_TRUE((co_await w1.join()).has_value());

    auto r2 = co_await peer().accept_uni();
    CO_ASSERT(r2.has_value());
    auto got2 = co_await r2->read_to_end(other.size());
    CO_ASSERT(got2.has_value());
    EXPECT_TRUE(*got2 == other);
    EXPECT_TRUE((co_await w2.join()).has_value());
  });
}

TEST_P(TransportTable, OpenPastTheStreamLimitWaitsForAStreamToEnd) {
  connect({.max_bidi_streams = 2, .max_uni_streams = 1});
  run([&]() -> asio::awaitable<void> {
    auto s0 = co_await opener().open_bi();
    auto s1 = co_await opener().open_bi();
    CO_ASSERT(s0.has_value() && s1.has_value());
    int winner = co_await first_of([&]() -> asio::awaitable<void> { (void)co_await opener().open_bi(); }(),
                                   pause(kPendingProbe));
    EXPECT_EQ(winner, 1);

    // Stream 0 ends on both sides: both halves finished and read to their ends.
    CO_ASSERT(s0->send.finish().has_value());
    auto r0 = co_await peer().accept_bi();
    CO_ASSERT(r0.has_value());
    CO_ASSERT((co_await r0->recv.read_to_end(0)).has_value());
    CO_ASSERT(r0->send.finish().has_value());
    CO_ASSERT((co_await s0->recv.read_to_end(0)).has_value());

    auto s2 = co_await opener().open_bi();
    CO_ASSERT(s2.has_value());
    EXPECT_EQ(s2->send.id(), bidi_base() + 8);

    // Unidirectional streams have their own limit; dropping the peer's half ends one.
    auto u0 = co_await opener().open_uni();
    CO_ASSERT(u0.has_value());
    CO_ASSERT((co_await u0->write_all(bytes("u"))).has_value());
    auto ru0 = co_await peer().accept_uni();
    CO_ASSERT(ru0.has_value());
    *ru0 = RecvStream();
    auto u1 = co_await opener().open_uni();
    CO_ASSERT(u1.has_value());
    EXPECT_EQ(u1->id(), uni_base() + 4);
  });
}

TEST_P(TransportTable, WeakHandlesDoNotKeepTheConnection) {
  run([&]() -> asio::awaitable<void> {
    WeakConnectionHandle weak = opener().weak_handle();
    auto up = weak.upgrade();
    CO_ASSERT(up.has_value());
    EXPECT_TRUE(up->same_connection(opener()));
    EXPECT_EQ(up->stable_id(), opener().stable_id());
    EXPECT_EQ(up->remote_id(), testing::test_id(dialler_opens() ? 2 : 1));
    EXPECT_EQ(up->alpn(), alpn_);
    EXPECT_NE(opener().stable_id(), peer().stable_id());
    up.reset();

    // An open stream is a strong handle too.
    auto s = co_await opener().open_uni();
    CO_ASSERT(s.has_value());
    opener() = Connection();
    CO_ASSERT(weak.upgrade().has_value());
    EXPECT_FALSE(peer().close_reason().has_value());
    CO_ASSERT((co_await s->write_all(bytes("last words"))).has_value());
    CO_ASSERT(s->finish().has_value());
    auto r = co_await peer().accept_uni();
    CO_ASSERT(r.has_value());
    auto got = co_await r->read_to_end(100);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, bytes("last words"));

    // The last strong handle closes with 0 and no reason.
    { SendStream last = std::move(*s); }
    EXPECT_EQ(co_await peer().closed(), ConnectionError::application_closed(0, {}));
    EXPECT_FALSE(weak.upgrade().has_value());
  });
}

TEST_P(TransportTable, DroppedHalvesFinishAndStop) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await opener().open_bi();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await s->send.write_all(bytes("unfinished"))).has_value());
    { SendStream dropped = std::move(s->send); }  // neither finished nor reset: finishes
    auto r = co_await peer().accept_bi();
    CO_ASSERT(r.has_value());
    auto got = co_await r->recv.read_to_end(100);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, bytes("unfinished"));

    { RecvStream dropped = std::move(s->recv); }  // its end not read: stops with 0
    auto stopped = co_await r->send.stopped();
    CO_ASSERT(stopped.has_value());
    EXPECT_EQ(*stopped, std::optional<VarInt>(0));
  });
}

TEST_P(TransportTable, PendingWaitsCanBeBoundedWithoutLosingData) {
  run([&]() -> asio::awaitable<void> {
    auto s = co_await opener().open_uni();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await s->write_all(bytes("a"))).has_value());
    auto r = co_await peer().accept_uni();
    CO_ASSERT(r.has_value());
    std::uint8_t buf[8];
    auto first = co_await r->read(buf);
    CO_ASSERT(first.has_value() && first->has_value());

    // A read and an accept given up by their deadline take nothing.
    int winner = co_await first_of([&]() -> asio::awaitable<void> { (void)co_await r->read(buf); }(),
                                   pause(kPendingProbe));
    EXPECT_EQ(winner, 1);
    winner = co_await first_of([&]() -> asio::awaitable<void> { (void)co_await peer().accept_uni(); }(),
                               pause(kPendingProbe));
    EXPECT_EQ(winner, 1);

    CO_ASSERT((co_await s->write_all(bytes("bc"))).has_value());
    CO_ASSERT(s->finish().has_value());
    auto rest = co_await r->read_to_end(10);
    CO_ASSERT(rest.has_value());
    EXPECT_EQ(*rest, bytes("bc"));
    auto s2 = co_await opener().open_uni();
    CO_ASSERT(s2.has_value());
    CO_ASSERT(s2->finish().has_value());
    auto r2 = co_await peer().accept_uni();
    CO_ASSERT(r2.has_value());
    EXPECT_EQ(r2->id(), s2->id());
  });
}

std::string row_name(const ::testing::TestParamInfo<TransportTable::ParamType>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) == Opener::Dialler ? "_DiallerOpens" : "_AcceptorOpens");
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportTable,
                         ::testing::Combine(::testing::ValuesIn(transports()),
                                            ::testing::Values(Opener::Dialler, Opener::Acceptor)),
                         row_name);

}  // namespace
}  // namespace pemu::quic
