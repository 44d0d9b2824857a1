// The endpoint's address as it changes (watch_addr: a new interface address is seen, copies track their own,
// closing ends the watch), and a dial's own transport configuration (ConnectOptions::transport_config).
#include "pemu/endpoint/builder.hpp"

#include "base/async/clock.hpp"
#include "base/async/timeout.hpp"
#include "pemu/testing/endpoint_support.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace pemu {
namespace {

using namespace std::chrono_literals;
using namespace pemu::test_support;

// Bounds every wait of these tests, so that a missed wake-up fails instead of hanging.
constexpr auto kWatchdog = 60s;

// Interface addresses the test changes while the endpoint runs.
struct Interfaces {
  std::mutex mu;
  std::vector<pemu_base::IpAddr> now = {pemu_base::IpAddr::v4_of({127, 0, 0, 1})};
  socket::InterfaceLister lister() {
    return [this] {
      std::lock_guard g(mu);
      return now;
    };
  }
  void set(std::vector<pemu_base::IpAddr> v) {
    std::lock_guard g(mu);
    now = std::move(v);
  }
};

template <class T>
std::optional<T> bounded(base::async::Runtime& rt, asio::awaitable<T> op) {
  auto r = rt.block_on(base::async::timeout(base::async::steady_clock(), kWatchdog, std::move(op)));
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<std::string> ips(const pemu_base::EndpointAddr& a) {
  std::vector<std::string> out;
  for (const auto& ip : a.ip_addrs()) out.push_back(ip.to_string());
  return out;
}

TEST_F(EndpointFixture, WatchAddrSeesANewInterfaceAddressAndEndsWithTheEndpoint) {
  Interfaces ifs;
  // Read again every few milliseconds: the test waits for the change, whenever the refresh comes.
  Endpoint ep = bind(70, [&](Builder b) {
    return std::move(b).interfaces(ifs.lister()).direct_addrs_refresh(1ms, 5ms);
  }, "0.0.0.0:0");
  const std::uint16_t port = ep.addr().ip_addrs().at(0).port;
  const std::string p = std::to_string(port);
  AddrWatcher w = ep.watch_addr();
  EXPECT_EQ(w.get(), ep.addr());
  EXPECT_EQ(w.get().id(), ep.id());
  EXPECT_EQ(ips(w.get()), (std::vector<std::string>{"127.0.0.1:" + p}));

  ifs.set({pemu_base::IpAddr::v4_of({192, 0, 2, 9}), pemu_base::IpAddr::v4_of({127, 0, 0, 1})});
  auto next = bounded(*rt, w.updated());
  ASSERT_TRUE(next.has_value()) << "no change seen within the watchdog";
  ASSERT_TRUE(next->has_value());
  // Loopback is published only while the host has no other address.
  EXPECT_EQ(ips(**next), (std::vector<std::string>{"192.0.2.9:" + p}));
  EXPECT_EQ(ep.addr(), **next);
  EXPECT_EQ(w.get(), **next);

  // A copy starts where the original is; the next change reaches both.
  AddrWatcher copy = w;
  ifs.set({pemu_base::IpAddr::v4_of({198, 51, 100, 1})});
  for (AddrWatcher* watcher : {&w, &copy}) {
    auto later = bounded(*rt, watcher->updated());
    ASSERT_TRUE(later.has_value() && later->has_value());
    EXPECT_EQ(ips(**later), (std::vector<std::string>{"198.51.100.1:" + p}));
  }

  close(ep);
  auto ended = bounded(*rt, w.updated());
  ASSERT_TRUE(ended.has_value()) << "the watch did not end with the endpoint";
  EXPECT_FALSE(ended->has_value());
  EXPECT_EQ(ep.live_tasks(), 0u);
}

TEST_F(EndpointFixture, ADialsOwnTransportConfigIsUsedForThatConnection) {
  Endpoint server = bind(72);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  Endpoint client = bind(73);

  // The endpoints' own configuration keeps an idle connection open (30 s idle timeout, keep-alive every 5 s);
  // this dial's idle timeout of 3 s without keep-alive ends it soon after it is idle. (Shorter, and a handshake on a
  // loaded machine may outlast it.)
  quic::TransportSettings quick;
  quick.idle_timeout = 3s;
  quick.keep_alive_interval = 0ms;
  ConnectOptions opts;
  opts.transport_config = std::make_shared<const quic::TransportSettings>(quick);
  auto closed = bounded(*rt, [](Endpoint client, pemu_base::EndpointAddr to, ConnectOptions opts)
                                 -> asio::awaitable<std::expected<quic::ConnectionError, std::string>> {
    auto start = client.connect_with_opts(std::move(to), quic::alpn_bytes("echo/1"), std::move(opts));
    auto connecting = co_await std::move(start);
    if (!connecting) co_return std::unexpected(connecting.error().to_string());
    auto finishing = std::move(*connecting).finish();
    auto conn = co_await std::move(finishing);
    if (!conn) co_return std::unexpected(conn.error().to_string());
    auto ending = conn->closed();
    co_return co_await std::move(ending);
  }(client, server.addr(), std::move(opts)));
  ASSERT_TRUE(closed.has_value()) << "the connection outlived the watchdog: the dial's settings were not used";
  ASSERT_TRUE(closed->has_value()) << closed->error();
  EXPECT_EQ((*closed)->kind(), quic::ConnectionErrorKind::TimedOut) << (*closed)->to_string();

  // An option holding no configuration leaves the endpoint's: the dial completes as any other.
  ConnectOptions none;
  none.transport_config = std::shared_ptr<const quic::TransportSettings>();
  auto plain = bounded(*rt, [](Endpoint client, pemu_base::EndpointAddr to,
                               ConnectOptions opts) -> asio::awaitable<std::expected<void, std::string>> {
    auto start = client.connect_with_opts(std::move(to), quic::alpn_bytes("echo/1"), std::move(opts));
    auto connecting = co_await std::move(start);
    if (!connecting) co_return std::unexpected(connecting.error().to_string());
    auto finishing = std::move(*connecting).finish();
    auto conn = co_await std::move(finishing);
    if (!conn) co_return std::unexpected(conn.error().to_string());
    conn->close(0, {});
    co_return std::expected<void, std::string>{};
  }(client, server.addr(), std::move(none)));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->has_value()) << plain->error();
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

}  // namespace
}  // namespace pemu
