// Echo over QUIC on loopback, clean and through a lossy socket: 0 B to 64 MiB, on one stream and on 64 at once,
// bidirectional (echoed from reads into a buffer) and unidirectional (echoed from chunk reads), byte for byte.
#include "pemu/testing/lossy_socket.hpp"
#include "pemu/testing/quic_transport.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/co_assert.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pemu::quic::net {
namespace {

using base::async::testing::make_runtime;

constexpr std::size_t kMiB = 1 << 20;

// Each byte depends on the seed and its offset, so lost, swapped or misplaced data shows up in a
// comparison. The shift by 11 adds one every 2048 bytes, without which the content would repeat
// every 256. With seed 1, byte 0 is 7, byte 1 is 138 and byte 2048 is 8. Seeds 0 to 63 give
// different first bytes, which keeps 64 streams apart even at one byte each.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 7 + i * 131 + (i >> 11));
  return b;
}

enum class Kind { Bi, Uni };

struct EchoCase {
  std::size_t size;  // bytes per stream
  int streams;
  Kind kind;
  bool lossy;
};

// GoogleTest finds this by argument-dependent lookup and prints the parameter with it instead of
// dumping its raw bytes.
void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << c.size << "B x" << c.streams << (c.kind == Kind::Bi ? " bi" : " uni") << (c.lossy ? " lossy" : "");
}

// The acceptor's side: echoes every stream it accepts until the connection ends.
asio::awaitable<void> serve_bi(Connection c, base::async::RuntimeHandle rt) {
  // One task per stream lets all the streams echo at once. The loop, which nobody joins, ends when
  // accepting fails.
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    // The stream is a parameter, not a capture: a coroutine's parameters live in its frame, while
    // captures would die with the temporary lambda.
    rt.spawn([](BiStream s) -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await s.recv.read(buf);
        // The outer check catches a failed read, the inner one the end of the stream; only then is
        // `**n` a byte count.
        if (!n || !*n) break;
        if (!co_await s.send.write_all(std::span(buf).first(**n))) co_return;
      }
      (void)s.send.finish();
      (void)co_await s.send.stopped();
    }(std::move(*s)));
  }
}

asio::awaitable<void> serve_uni(Connection c, base::async::RuntimeHandle rt) {
  for (;;) {
    auto r = co_await c.accept_uni();
    if (!r) co_return;
    rt.spawn([](Connection c, RecvStream r) -> asio::awaitable<void> {
      // The answering stream is opened before anything is read, so a 0 B stream is answered too,
      // with just a FIN.
      auto back = co_await c.open_uni();
      if (!back) co_return;
      // Read in chunks of their own (copied, on this transport), where the bidirectional echo reads into a buffer.
      EXPECT_FALSE(r.chunks_without_copy());
      for (;;) {
        auto chunk = co_await r.read_chunk(64 * 1024);
        if (!chunk || !*chunk) break;
        EXPECT_FALSE((*chunk)->empty());
        if (!co_await back->write_all(**chunk)) co_return;
      }
      (void)back->finish();
      (void)co_await back->stopped();
    }(c, std::move(*r)));
  }
}

class Echo : public ::testing::TestWithParam<EchoCase> {
 protected:
  void SetUp() override {
    const EchoCase& c = GetParam();
    testing::SocketWrap wrap;
    if (c.lossy) {
      // The counter lives in the mutable lambda, so the first socket wrapped gets seed 1, the next
      // seed 2, and the same numbers come up on each run.
      wrap = [seed = std::uint64_t{0}](std::unique_ptr<DatagramSocket> s) mutable -> std::unique_ptr<DatagramSocket> {
        return testing::lossy(std::move(s), {.drop = 0.05, .reorder = 0.05, .seed = ++seed});
      };
    }
    factory_ = testing::quic_transport(rt_->handle(), std::move(wrap));
    // The windows are below the largest loads: one 64 MiB stream needs its 1 MiB window renewed
    // many times, and 64 streams of 1 MiB exceed the 16 MiB connection window. The limit of 100
    // streams lets all 64 be open together.
    testing::Limits limits{.stream_window = 1 * kMiB, .connection_window = 16 * kMiB, .max_bidi_streams = 100,
                           .max_uni_streams = 100};
    a_ = factory_->bind(testing::test_id(1), {alpn_}, limits);
    b_ = factory_->bind(testing::test_id(2), {alpn_}, limits);
    pair_ = rt_->block_on(testing::connect_pair(a_, b_, alpn_));
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(pair_.dialler && pair_.acceptor);
  }

  void TearDown() override {
    // The connection handles go first, then both endpoints are closed before either is waited for.
    pair_ = {};
    a_.close(0, {});
    b_.close(0, {});
    rt_->block_on(a_.wait_idle());
    rt_->block_on(b_.wait_idle());
  }

  // Declared first so that it is destroyed last, after the endpoints and connections that run on
  // it.
  std::unique_ptr<base::async::Runtime> rt_ = make_runtime(4);
  Bytes alpn_ = alpn_bytes("echo/1");
  std::unique_ptr<testing::TransportFactory> factory_;
  Endpoint a_, b_;
  testing::ConnectedPair pair_;
};

// One bidirectional stream: writes and reads back at once (the windows are smaller than the largest sizes).
asio::awaitable<void> echo_bi(Connection c, Bytes data, base::async::RuntimeHandle rt) {
  auto s = co_await c.open_bi();
  CO_ASSERT(s.has_value());
  // Writing has its own task because the echo comes back while data is still going out. If this
  // coroutine wrote everything before reading, a large echo would fill the return window, the
  // acceptor would stop reading, and both sides would stall.
  auto writer = rt.spawn([](SendStream w, const Bytes& data) -> asio::awaitable<void> {
    CO_ASSERT((co_await w.write_all(data)).has_value());
    CO_ASSERT(w.finish().has_value());
    auto all = co_await w.stopped();
    CO_ASSERT(all.has_value());
    EXPECT_FALSE(all->has_value());  // acknowledged, not stopped
  }(std::move(s->send), data));
  auto back = co_await s->recv.read_to_end(data.size());
  CO_ASSERT(back.has_value());
  EXPECT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data);
  EXPECT_TRUE((co_await writer.join()).has_value());
}

TEST_P(Echo, ComesBackByteForByte) {
  const EchoCase& c = GetParam();
  if (c.kind == Kind::Bi) {
    rt_->spawn(serve_bi(pair_.acceptor, rt_->handle()));
  } else {
    rt_->spawn(serve_uni(pair_.acceptor, rt_->handle()));
  }
  rt_->block_on([&]() -> asio::awaitable<void> {
    std::vector<Bytes> sent;
    for (int i = 0; i < c.streams; ++i) sent.push_back(pattern(c.size, static_cast<std::uint8_t>(i)));
    if (c.kind == Kind::Bi) {
      std::vector<base::async::JoinHandle<>> echoes;
      for (const Bytes& d : sent) echoes.push_back(rt_->spawn(echo_bi(pair_.dialler, d, rt_->handle())));
      for (auto& e : echoes) EXPECT_TRUE((co_await e.join()).has_value());
      co_return;
    }
    // Unidirectional: every stream comes back on a stream of the acceptor's, in any order.
    std::vector<base::async::JoinHandle<>> writers;
    for (const Bytes& d : sent) {
      writers.push_back(rt_->spawn([](Connection c, const Bytes& data) -> asio::awaitable<void> {
        auto w = co_await c.open_uni();
        CO_ASSERT(w.has_value());
        CO_ASSERT((co_await w->write_all(data)).has_value());
        CO_ASSERT(w->finish().has_value());
      }(pair_.dialler, d)));
    }
    // One slot per stream, sized beforehand, so concurrent readers each write their own element
    // without a lock. The index is the order of acceptance, not of sending.
    auto got = std::make_shared<std::vector<Bytes>>(sent.size());
    std::vector<base::async::JoinHandle<>> readers;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto r = co_await pair_.dialler.accept_uni();
      CO_ASSERT(r.has_value());
      readers.push_back(rt_->spawn([](RecvStream r, std::shared_ptr<std::vector<Bytes>> got, std::size_t i,
                                      std::size_t limit) -> asio::awaitable<void> {
        auto all = co_await r.read_to_end(limit);
        CO_ASSERT(all.has_value());
        (*got)[i] = std::move(*all);
      }(std::move(*r), got, i, c.size)));
    }
    // The writers hold references to elements of `sent`, so they must be finished before the sort
    // below moves those elements.
    for (auto& w : writers) EXPECT_TRUE((co_await w.join()).has_value());
    for (auto& r : readers) EXPECT_TRUE((co_await r.join()).has_value());
    // Sorting both sides compares contents regardless of arrival order, while a lost, doubled or
    // mixed-up stream still makes them differ.
    std::sort(sent.begin(), sent.end());
    std::sort(got->begin(), got->end());
    EXPECT_TRUE(*got == sent);
  }());
}

// Two socket kinds, two stream kinds and seven size and count pairs (four single, three with 64
// streams) make 28 cases.
std::vector<EchoCase> cases() {
  std::vector<EchoCase> out;
  for (bool lossy : {false, true}) {
    for (Kind kind : {Kind::Bi, Kind::Uni}) {
      for (std::size_t size : {std::size_t{0}, std::size_t{1}, kMiB, 64 * kMiB}) out.push_back({size, 1, kind, lossy});
      // 64 streams at once: 0 B, 1 B and 1 MiB each (64 MiB in all).
      for (std::size_t size : {std::size_t{0}, std::size_t{1}, kMiB}) out.push_back({size, 64, kind, lossy});
    }
  }
  return out;
}

// GoogleTest needs unique names of letters, digits and underscores. 64 lossy unidirectional
// streams of 1 MiB become "1MiB_x64_uni_lossy". The division drops any remainder, so sizes from 1
// MiB up should be whole MiB to keep names distinct.
std::string case_name(const ::testing::TestParamInfo<EchoCase>& info) {
  const EchoCase& c = info.param;
  const std::string size = c.size >= kMiB ? std::to_string(c.size / kMiB) + "MiB" : std::to_string(c.size) + "B";
  return size + "_x" + std::to_string(c.streams) + (c.kind == Kind::Bi ? "_bi" : "_uni") + (c.lossy ? "_lossy" : "");
}

INSTANTIATE_TEST_SUITE_P(Loopback, Echo, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace pemu::quic::net
