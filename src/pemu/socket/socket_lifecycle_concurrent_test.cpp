// The socket's bind and close around its actor: the port mapper told the first IPv4 socket's port (or the
// "Skipping port mapping with zero local port" line), close giving the actor 100 ms and then aborting it, close
// removing a live port mapping, the shutdown state along close and abort, and an actor started after bind.
#include "pemu/socket/socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/async/notify.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "pemu/socket/netmon/monitor.hpp"
#include "pemu/testing/forwarding_udp_socket.hpp"
#include "pemu/testing/log_capture.hpp"

namespace pemu::socket {
namespace {

namespace ba = base::async;

using ForwardingSocket = quic::testing::ForwardingUdpSocket;  // the test sockets below change one or two answers

// A socket that says it is bound to port 0.
class ZeroPortSocket final : public ForwardingSocket {
 public:
  using quic::testing::ForwardingUdpSocket::ForwardingUdpSocket;
  quic::SocketAddr local_addr() const override {
    auto a = inner_->local_addr();
    a.port = 0;
    return a;
  }
};

TEST(SocketBind, TheMappingClientIsToldTheFirstIpv4Port) {
  struct Case {
    const char* what;
    std::vector<IpConfig> ip;
    bool zero_port;
    bool told;
    std::size_t skipped_lines;
  };
  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  const Case cases[] = {
      {"IPv4 socket at port 0", {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)}, true, false, 1},
      {"IPv4 socket", {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)}, false, true, 0},
      {"IPv6 only", {IpConfig::v6_of(loop6, 0, 0, 0, true, false)}, false, false, 0},
      {"no IP transport", {}, false, false, 0},
  };
  auto rt = ba::testing::make_runtime(2);
  for (const auto& c : cases) {
    pemu::testing::LogCapture logs({"pemu::socket"});
    std::vector<std::uint16_t> told;
    auto [map_tx, map_rx] = ba::watch<std::optional<pemu_base::SocketAddr>>(std::nullopt);
    SocketOptions o;
    o.ip = c.ip;
    o.direct_addrs_period_max = std::chrono::milliseconds(0);
    if (c.zero_port)
      o.open = [](const pemu_base::SocketAddr& a) -> std::expected<std::unique_ptr<quic::UdpSocket>, std::error_code> {
        auto s = quic::open_udp(to_quic(a));
        if (!s) return std::unexpected(s.error());
        return std::make_unique<ZeroPortSocket>(std::move(*s));
      };
    o.port_mapper = PortMappingView{[&](std::uint16_t p) { told.push_back(p); }, {}, {}, map_rx};
    auto s = Socket::bind(rt->handle(), std::move(o));
    ASSERT_TRUE(s.has_value()) << c.what;
    EXPECT_EQ(!told.empty(), c.told) << c.what;
    if (c.told) {
      EXPECT_EQ(told[0], (*s)->ip_bind_addrs()[0].port) << c.what;
    }
    EXPECT_EQ(logs.count("Skipping port mapping with zero local port", spdlog::level::debug), c.skipped_lines) << c.what;
    rt->block_on((*s)->close_tasks());
    EXPECT_TRUE((*s)->is_closed()) << c.what;
  }
}

// A socket whose rebind ends at the next port up, as when its old port was taken meanwhile.
class PortTakenSocket final : public ForwardingSocket {
 public:
  PortTakenSocket(std::unique_ptr<quic::UdpSocket> inner, std::uint16_t shift)
      : ForwardingSocket(std::move(inner)), shift_(shift) {}
  quic::SocketAddr local_addr() const override {
    auto a = inner_->local_addr();
    a.port = static_cast<std::uint16_t>(a.port + moved_.load());
    return a;
  }
  std::expected<quic::SocketAddr, std::error_code> rebind() override {
    auto now = inner_->rebind();
    if (!now) return now;
    moved_.store(shift_);
    now->port = static_cast<std::uint16_t>(now->port + shift_);
    return now;
  }

 private:
  std::uint16_t shift_;
  std::atomic<std::uint16_t> moved_{0};
};

netmon::State lc_state(bool with_eth) {
  netmon::State s;
  s.interfaces["lo"] = netmon::Interface{"lo", 1, true, true, {{pemu_base::IpAddr::v4_of({127, 0, 0, 1}), 8}}};
  if (with_eth) {
    s.interfaces["eth0"] = netmon::Interface{"eth0", 2, true, false, {{pemu_base::IpAddr::v4_of({198, 18, 0, 2}), 24}}};
    s.default_route_interface = "eth0";
  }
  netmon::derive(s);
  return s;
}

// A major network change rebinds the sockets; when the mapped socket comes back at another port, the mapping
// client is told that port (else the published mapped address would lead to the old one).
TEST(SocketRebind, TheMappingClientFollowsTheMappedSocketToItsNewPort) {
  for (const std::uint16_t shift : {std::uint16_t{0}, std::uint16_t{1}}) {
    SCOPED_TRACE(shift);
    auto rt = ba::testing::make_runtime(2);
    std::mutex mu;
    std::vector<std::uint16_t> told;
    auto [map_tx, map_rx] = ba::watch<std::optional<pemu_base::SocketAddr>>(std::nullopt);
    auto monitor = netmon::Monitor::scripted(lc_state(true));
    SocketOptions o;
    o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
    o.direct_addrs_period_max = std::chrono::milliseconds(0);
    o.monitor = monitor;
    o.open = [shift](const pemu_base::SocketAddr& a)
        -> std::expected<std::unique_ptr<quic::UdpSocket>, std::error_code> {
      auto inner = quic::open_udp(to_quic(a));
      if (!inner) return std::unexpected(inner.error());
      return std::make_unique<PortTakenSocket>(std::move(*inner), shift);
    };
    o.port_mapper = PortMappingView{[&](std::uint16_t p) {
                                      std::lock_guard l(mu);
                                      told.push_back(p);
                                    },
                                    {}, {}, map_rx};
    auto s = Socket::bind(rt->handle(), std::move(o)).value();
    const std::uint16_t port = s->ip_bind_addrs()[0].port;
    monitor->set(lc_state(false));  // the default route's interface goes: a major change
    for (int i = 0; i < 60000 && s->rebinds() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(s->rebinds(), 1u);
    rt->block_on(s->close_tasks());
    std::lock_guard l(mu);
    if (shift == 0) {
      EXPECT_EQ(told, std::vector<std::uint16_t>{port});
    } else {
      EXPECT_EQ(told, (std::vector<std::uint16_t>{port, static_cast<std::uint16_t>(port + 1)}));
    }
  }
}

asio::awaitable<void> lc_wait_forever(std::shared_ptr<ba::Notify> never) { co_await never->notified(); }

TEST(SocketClose, TheActorGetsOneHundredMillisecondsThenIsAborted) {
  auto rt = ba::testing::make_runtime(2);
  for (const bool stuck : {false, true}) {
    pemu::testing::LogCapture logs({"pemu::socket"});
    auto never = std::make_shared<ba::Notify>();
    SocketOptions o;
    o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
    // A stuck actor: the first message waits for what never comes, deaf to the socket's shutdown token.
    if (stuck) o.actor_before_forward = [never] { return lc_wait_forever(never); };
    auto s = Socket::bind(rt->handle(), std::move(o)).value();
    std::array<std::uint8_t, 32> key{};
    key[0] = 3;
    const auto id = pemu_base::SecretKey::from_bytes(key).public_key();
    const std::vector<pemu_base::TransportAddr> addrs{pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 9)};
    auto resolving = rt->handle().spawn(s->resolve_remote(pemu_base::EndpointAddr(id, addrs), {}));
    for (int i = 0; i < 60000 && s->actor_metrics().actor_tick_msg.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(s->actor_metrics().actor_tick_msg.load(), 1u);
    rt->block_on(s->close_tasks());
    EXPECT_TRUE(s->is_closed());
    EXPECT_EQ(logs.count("tasks didn't finish in time, aborting", spdlog::level::warn), stuck ? 1u : 0u);
    EXPECT_EQ(logs.count("tasks finished in time, shutdown complete", spdlog::level::trace), stuck ? 0u : 1u);
    EXPECT_EQ(s->live_tasks(), 0u);
    (void)rt->block_on(resolving.join());
  }
}

// The shutdown state read as (at_close_start, at_endpoint_closed, closed) along close and along an abort.
// A live mapping goes before the close returns (a program may exit right after); a router that never answers
// costs the close its bound and a warning, not a hang.
TEST(SocketClose, ALiveMappingIsRemovedBeforeTheCloseReturns) {
  auto rt = ba::testing::make_runtime(2);
  for (const bool router_answers : {true, false}) {
    pemu::testing::LogCapture logs({"pemu::socket"});
    auto [map_tx, map_rx] =
        ba::watch<std::optional<pemu_base::SocketAddr>>(pemu_base::SocketAddr::v4_of({192, 0, 3, 1}, 4242));
    auto tx = std::make_shared<decltype(map_tx)>(std::move(map_tx));
    std::atomic<int> deactivations{0};
    std::thread router;
    SocketOptions o;
    o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
    o.direct_addrs_period_max = std::chrono::milliseconds(0);
    o.port_mapper = PortMappingView{{}, {},
                                    [&, tx] {
                                      ++deactivations;
                                      // The router's answer comes a little later, on another thread.
                                      if (router_answers && !router.joinable())
                                        router = std::thread([tx] {
                                          std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                          (void)tx->send(std::nullopt);
                                        });
                                    },
                                    map_rx};
    auto s = Socket::bind(rt->handle(), std::move(o)).value();
    rt->block_on(s->close_tasks());
    EXPECT_TRUE(s->is_closed());
    EXPECT_GE(deactivations.load(), 1) << router_answers;
    EXPECT_EQ(!map_rx.borrow()->has_value(), router_answers);
    EXPECT_EQ(logs.count("the port mapping was not removed within 3000 ms of the close", spdlog::level::warn),
              router_answers ? 0u : 1u);
    if (router.joinable()) router.join();
  }
}

TEST(SocketShutdownState, CloseGoesThroughClosingToClosedAndAnAbortAtOnce) {
  auto rt = ba::testing::make_runtime(2);
  using Seen = std::tuple<bool, bool, bool>;
  auto seen = [](const Socket& s) {
    const ShutdownState& st = s.shutdown_state();
    return Seen{st.at_close_start.is_cancelled(), st.at_endpoint_closed.is_cancelled(), st.closed.load()};
  };
  {
    SocketOptions o;
    o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
    auto s = Socket::bind(rt->handle(), std::move(o)).value();
    EXPECT_EQ(seen(*s), (Seen{false, false, false}));
    EXPECT_EQ(s->shutdown_state().debug(),
              "ShutdownState { at_close_start: not cancelled, at_endpoint_closed: not cancelled, closed: false }");
    EXPECT_TRUE(s->begin_close());
    EXPECT_FALSE(s->begin_close());  // only one call begins closing
    EXPECT_EQ(seen(*s), (Seen{true, false, false}));
    EXPECT_TRUE(s->is_closing());
    EXPECT_FALSE(s->is_closed());
    rt->block_on(s->close_tasks());
    EXPECT_EQ(seen(*s), (Seen{true, true, true}));
    EXPECT_TRUE(s->is_closed());
    EXPECT_EQ(s->live_tasks(), 0u);
  }
  {
    SocketOptions o;
    o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
    auto s = Socket::bind(rt->handle(), std::move(o)).value();
    s->abort();
    EXPECT_EQ(seen(*s), (Seen{true, true, true}));
    EXPECT_EQ(s->shutdown_state().debug(),
              "ShutdownState { at_close_start: cancelled, at_endpoint_closed: cancelled, closed: true }");
  }
}

// A socket bound to start later serves nothing until its actor starts; once started, it resolves.
TEST(SocketBind, ASocketStartedLaterResolvesOnlyOnceStarted) {
  auto rt = ba::testing::make_runtime(2);
  SocketOptions o;
  o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
  o.start_later = true;
  auto s = Socket::bind(rt->handle(), std::move(o)).value();
  std::array<std::uint8_t, 32> key{};
  key[0] = 5;
  const auto id = pemu_base::SecretKey::from_bytes(key).public_key();
  const std::vector<pemu_base::TransportAddr> addrs{pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 9)};
  auto before = rt->block_on(s->resolve_remote(pemu_base::EndpointAddr(id, addrs), {}));
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), ResolveError::Stopped);
  s->start(nullptr);
  auto after = rt->block_on(s->resolve_remote(pemu_base::EndpointAddr(id, addrs), {}));
  EXPECT_TRUE(after.has_value());
  rt->block_on(s->close_tasks());
  EXPECT_TRUE(s->is_closed());
}

}  // namespace
}  // namespace pemu::socket
