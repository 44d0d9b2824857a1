// Congestion control: the default controller, what ngtcp2 is told for each, and a transfer over a lossy link of
// fixed latency that completes byte for byte under each.
#include "pemu/quic/net/adapter.hpp"
#include "pemu/quic/net/core.hpp"
#include "pemu/testing/lossy_socket.hpp"
#include "pemu/testing/quic_transport.hpp"

#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pemu::quic::net {
namespace {

using base::async::testing::make_runtime;
using namespace std::chrono_literals;

TEST(Congestion, BbrIsTheDefaultAndEachControllerReachesNgtcp2) {
  EXPECT_EQ(TransportSettings{}.congestion_control, CongestionControl::Bbr);
  struct Row {
    CongestionControl cc;
    ngtcp2_cc_algo algo;
  };
  for (const Row& r : {Row{CongestionControl::Bbr, NGTCP2_CC_ALGO_BBR2}, Row{CongestionControl::Cubic, NGTCP2_CC_ALGO_CUBIC}}) {
    TransportSettings t;
    t.congestion_control = r.cc;
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    detail::apply_transport(t, 1, s, p);
    EXPECT_EQ(s.cc_algo, r.algo);
  }
}

Bytes congestion_pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
  return b;
}

// Two endpoints on loopback whose sockets lose `drop` of what they receive and hold the rest 5 ms (a failed bind
// is a fatal failure of the calling test).
void bind_lossy_pair(base::async::Runtime& rt, double drop, std::uint64_t seed, CongestionControl cc,
                     Endpoint (&eps)[2], std::vector<testing::LossySocket*>& lossy) {
  auto dir = std::make_shared<std::map<RemoteId, SocketAddr>>();
  for (int i = 0; i < 2; ++i) {
    auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
    ASSERT_TRUE(socket);
    dir->emplace(testing::test_id(static_cast<std::uint8_t>(i + 1)), (*socket)->local_addr());
    auto wrapped = testing::lossy(std::move(*socket), {.drop = drop, .delay = 1.0, .delay_max = 5ms,
                                                       .delay_min = 5ms, .seed = seed + static_cast<std::uint64_t>(i)});
    lossy.push_back(wrapped.get());
    EndpointConfig config;
    config.key = testing::test_seed(static_cast<std::uint8_t>(i + 1));
    config.alpns = {alpn_bytes("cc/1")};
    config.transport.congestion_control = cc;
    auto ep = bind_endpoint(rt.handle(), std::move(wrapped), std::move(config),
                            [d = dir](const RemoteId& id) -> std::optional<SocketAddr> {
                              auto it = d->find(id);
                              return it == d->end() ? std::nullopt : std::optional(it->second);
                            });
    ASSERT_TRUE(ep) << ep.error().to_string();
    eps[i] = std::move(*ep);
  }
}

class LossyTransfer : public ::testing::TestWithParam<CongestionControl> {};

// 1 MiB one way on one stream; both sockets lose 10% of what they receive and hold the rest 5 ms.
TEST_P(LossyTransfer, CompletesByteForByte) {
  auto rt = make_runtime(4);
  std::vector<testing::LossySocket*> lossy;
  Endpoint eps[2];
  bind_lossy_pair(*rt, 0.1, 1, GetParam(), eps, lossy);
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = congestion_pattern(1 << 20);
  {
    auto pair = rt->block_on(testing::connect_pair(eps[0], eps[1], alpn_bytes("cc/1")));
    ASSERT_TRUE(pair.dialler && pair.acceptor);
    auto writer = rt->spawn([](Connection c, const Bytes& data) -> asio::awaitable<bool> {
      auto w = co_await c.open_uni();
      if (!w) co_return false;
      if (!(co_await w->write_all(data))) co_return false;
      if (!w->finish()) co_return false;
      auto all = co_await w->stopped();
      co_return all.has_value() && !all->has_value();  // acknowledged, not stopped
    }(pair.dialler, data));
    auto got = rt->block_on([](Connection c, std::size_t limit) -> asio::awaitable<std::optional<Bytes>> {
      auto r = co_await c.accept_uni();
      if (!r) co_return std::nullopt;
      auto all = co_await r->read_to_end(limit);
      if (!all) co_return std::nullopt;
      co_return std::move(*all);
    }(pair.acceptor, data.size()));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == data);
    auto wrote = rt->block_on(writer.join());
    ASSERT_TRUE(wrote.has_value());
    EXPECT_TRUE(*wrote);
  }
  // Both directions lost datagrams on the way.
  for (auto* s : lossy) EXPECT_GT(s->counts().dropped, 0u);
  for (auto& e : eps) e.close(0, {});
  for (auto& e : eps) rt->block_on(e.wait_idle());
}

INSTANTIATE_TEST_SUITE_P(Controllers, LossyTransfer, ::testing::Values(CongestionControl::Cubic, CongestionControl::Bbr),
                         [](const auto& info) { return info.param == CongestionControl::Bbr ? "Bbr" : "Cubic"; });

// Streams reset while their data is in flight over a lossy link, with another stream carried to the end on the
// same connection: the packets that carried the reset streams' data are lost and declared lost after the reset,
// and their data must still be there for the library (AddressSanitizer reports any read of freed memory).
TEST(LossyReset, DataOfAResetStreamOutlivesItsLostPackets) {
  auto rt = make_runtime(4);
  std::vector<testing::LossySocket*> lossy;
  Endpoint eps[2];
  bind_lossy_pair(*rt, 0.2, 7, TransportSettings{}.congestion_control, eps, lossy);
  ASSERT_FALSE(HasFatalFailure());
  const Bytes data = congestion_pattern(256 << 10);
  {
    auto pair = rt->block_on(testing::connect_pair(eps[0], eps[1], alpn_bytes("cc/1")));
    ASSERT_TRUE(pair.dialler && pair.acceptor);
    auto writer = rt->spawn([](Connection c, const Bytes& data) -> asio::awaitable<bool> {
      for (int i = 0; i < 8; ++i) {
        auto w = co_await c.open_uni();
        if (!w) co_return false;
        if (!(co_await w->write_all(data))) co_return false;
        if (!w->reset(VarInt(7))) co_return false;  // dropped here, with its data partly in flight
      }
      auto w = co_await c.open_uni();
      if (!w) co_return false;
      if (!(co_await w->write_all(data))) co_return false;
      if (!w->finish()) co_return false;
      auto all = co_await w->stopped();
      co_return all.has_value() && !all->has_value();
    }(pair.dialler, data));
    auto got = rt->block_on([](Connection c, std::size_t limit) -> asio::awaitable<std::optional<Bytes>> {
      for (;;) {
        auto r = co_await c.accept_uni();
        if (!r) co_return std::nullopt;
        auto all = co_await r->read_to_end(limit);
        if (all) co_return std::move(*all);  // the reset ones end in an error
      }
    }(pair.acceptor, data.size()));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == data);
    auto wrote = rt->block_on(writer.join());
    ASSERT_TRUE(wrote.has_value());
    EXPECT_TRUE(*wrote);
  }
  for (auto* s : lossy) EXPECT_GT(s->counts().dropped, 0u);
  for (auto& e : eps) e.close(0, {});
  for (auto& e : eps) rt->block_on(e.wait_idle());
}

}  // namespace
}  // namespace pemu::quic::net
