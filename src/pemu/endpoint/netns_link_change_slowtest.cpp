// An endpoint inside a network namespace the test makes, following its interfaces: deleting an address is a
// major change that rebinds the sockets, resets the resolver and publishes the direct addresses again without
// it; a transfer over a relay runs on through such a change; a default route replaced by an equal one is seen
// as a minor change. Needs root, `ip` and `nft` (the namespace rig); skips without them.
#include "pemu/endpoint/builder.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "fixture_relay.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/log_capture.hpp"
#include "pemu/testing/netns.hpp"
#include "pemu_dns/resolver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace pemu {
namespace {

namespace netns = pemu::testing::netns;

bool lc_has(const pemu_base::EndpointAddr& a, std::array<std::uint8_t, 4> ip) {
  for (const auto& t : a.addrs())
    if (auto* s = t.ip(); s && !s->v6 && std::equal(ip.begin(), ip.end(), s->ip.begin())) return true;
  return false;
}

TEST(NetnsLinkChange, AnAddressDeletedRebindsResetsTheResolverAndRepublishes) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  netns::Rig rig("dclink");
  const std::string a = rig.add_namespace("a"), b = rig.add_namespace("b");
  const std::string ia = rig.ifname("a"), ib = rig.ifname("b");
  rig.veth(a, ia, b, ib);
  rig.address(a, ia, "198.18.41.1/24");
  rig.address(a, ia, "198.18.41.3/24");
  rig.address(b, ib, "198.18.41.2/24");
  rig.route(a, {"default", "via", "198.18.41.2"});
  ASSERT_TRUE(rig.failed().empty()) << rig.failed();
  // One worker, moved into the namespace before anything is made: the sockets, the monitor and every rebind
  // are the namespace's.
  auto rt = base::async::testing::make_runtime(1);
  auto ep = rt->block_on([](base::async::RuntimeHandle h, std::string ns) -> asio::awaitable<std::optional<Endpoint>> {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) co_return std::nullopt;
    ::close(fd);
    auto b = Builder::empty().clear_ip_transports().secret_key(test_support::key(91)).bind_addr("0.0.0.0:0");
    if (!b) co_return std::nullopt;
    auto bound = Minimal{}.apply(std::move(*b)).bind(h);
    if (!bound) co_return std::nullopt;
    co_return std::move(*bound);
  }(rt->handle(), a));
  ASSERT_TRUE(ep);
  // Both addresses are direct addresses once the first re-probe ran.
  for (int i = 0; i < 60000 && !lc_has(ep->addr(), {198, 18, 41, 3}); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(lc_has(ep->addr(), {198, 18, 41, 3}));
  EXPECT_TRUE(lc_has(ep->addr(), {198, 18, 41, 1}));
  const auto resets = ep->dns_resolver().resets();
  EXPECT_EQ(ep->socket_rebinds(), 0u);

  ASSERT_EQ(netns::run({"ip", "netns", "exec", a, "ip", "addr", "del", "198.18.41.3/24", "dev", ia}), 0);
  for (int i = 0; i < 60000 && (lc_has(ep->addr(), {198, 18, 41, 3}) || ep->socket_rebinds() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(lc_has(ep->addr(), {198, 18, 41, 3}));
  EXPECT_TRUE(lc_has(ep->addr(), {198, 18, 41, 1}));
  EXPECT_GE(ep->socket_rebinds(), 1u);
  EXPECT_GT(ep->dns_resolver().resets(), resets);
  rt->block_on(ep->close());
}

// A run time whose threads (workers and blocking pool alike) live in namespace `ns`: they are started from a thread
// that entered it. Null when the namespace cannot be entered.
std::unique_ptr<base::async::Runtime> lc_runtime_in(const std::string& ns) {
  std::unique_ptr<base::async::Runtime> rt;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) rt = base::async::testing::make_runtime(2);
  });
  t.join();
  return rt;
}

// Bounded polling for a state another thread reaches (not a timing check).
template <class F>
bool lc_eventually(F done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

std::function<Builder(Builder)> lc_relay(const pemu_base::RelayUrl& url) {
  return [url](Builder b) {
    return std::move(b)
        .relay_mode(RelayMode::custom(relay::RelayMap({relay::RelayConfig{url, std::nullopt, std::nullopt}})))
        .relay_allow_plaintext_for_tests(true);
  };
}

// Binds an endpoint on the run time's workers (so in their namespace), on every IPv4 address.
std::optional<Endpoint> lc_bind(base::async::Runtime& rt, std::uint8_t seed,
                                std::function<Builder(Builder)> customise) {
  return rt.block_on([](base::async::RuntimeHandle h, std::uint8_t seed,
                        std::function<Builder(Builder)> customise) -> asio::awaitable<std::optional<Endpoint>> {
    auto b = Builder::empty().clear_ip_transports().secret_key(test_support::key(seed)).bind_addr("0.0.0.0:0");
    if (!b) co_return std::nullopt;
    auto bound = customise(Minimal{}.apply(std::move(*b))).bind(h);
    if (!bound) co_return std::nullopt;
    co_return std::move(*bound);
  }(rt.handle(), seed, std::move(customise)));
}

// Echoes every stream it accepts until the dialler finishes it.
class LcEcho final : public ProtocolHandler {
 public:
  std::string debug() const override { return "LcEcho"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override {
    auto s = co_await conn.accept_bi();
    if (s) {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto n = co_await s->recv.read(buf);
        if (!n || !*n) break;
        if (!co_await s->send.write_all(std::span(buf.data(), **n))) break;
      }
      (void)s->send.finish();
      (void)co_await conn.closed();
    }
    co_return std::expected<void, AcceptError>{};
  }
};

struct LcTransfer {
  std::atomic<std::uint64_t> chunks{0};        // echoed back intact
  std::atomic<std::uint64_t> chunks_after{0};  // ... since `changed` was set
  std::atomic<bool> changed{false};
  std::string error;
};

// Sends 16 KiB chunks on one stream and reads each back, checking every byte, until 64 chunks went through after the
// change was signalled.
asio::awaitable<void> lc_transfer(Endpoint client, pemu_base::EndpointAddr to, LcTransfer& t) {
  auto c = co_await client.connect(to, quic::alpn_bytes("lcxfer/1"));
  if (!c) {
    t.error = "connect: " + c.error().to_string();
    co_return;
  }
  auto s = co_await c->open_bi();
  if (!s) {
    t.error = "open_bi";
    co_return;
  }
  std::vector<std::uint8_t> out(16 * 1024), in(out.size());
  for (std::uint64_t i = 0; t.chunks_after.load() < 64; ++i) {
    if (i > 200000) {
      t.error = "the change was never signalled";
      co_return;
    }
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<std::uint8_t>(i * 31 + k);
    if (!co_await s->send.write_all(out)) {
      t.error = "write failed after " + std::to_string(t.chunks.load()) + " chunks";
      co_return;
    }
    if (!co_await s->recv.read_exact(in) || in != out) {
      t.error = "echo lost or changed after " + std::to_string(t.chunks.load()) + " chunks";
      co_return;
    }
    t.chunks.fetch_add(1);
    if (t.changed.load()) t.chunks_after.fetch_add(1);
  }
  (void)s->send.finish();
  auto rest = co_await s->recv.read_to_end(0);
  if (!rest) t.error = "the echo did not end cleanly";
  if (auto why = c->close_reason()) t.error = "the connection closed: " + why->to_string();
  c->close(0, {});
}

// The dialler's namespace loses an address while a transfer runs over the relay: a major change (the sockets are
// rebound, the relay actor is told of the link change, the paths are re-examined), and the relay path survives it: the
// transfer goes on over the relay, intact, on the same connection. UDP between the namespaces is dropped, so the relay
// is the only path there is.
TEST(NetnsLinkChange, ATransferOverTheRelayRunsOnThroughAnAddressDeleted) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  netns::Rig rig("dcrly");
  const std::string a = rig.add_namespace("a"), b = rig.add_namespace("b");
  const std::string ia = rig.ifname("a"), ib = rig.ifname("b");
  rig.veth(a, ia, b, ib);
  rig.address(a, ia, "198.18.42.1/24");
  rig.address(a, ia, "198.18.42.3/24");
  rig.address(b, ib, "198.18.42.2/24");
  rig.route(a, {"default", "via", "198.18.42.2"});
  rig.nft(b,
          "table inet dcrly {\n"
          "  chain input { type filter hook input priority 0; policy "
          "accept; iifname \"" +
              ib +
              "\" meta l4proto udp drop; }\n"
              "}\n");
  ASSERT_TRUE(rig.failed().empty()) << rig.failed();
  auto rt_b = lc_runtime_in(b);
  auto rt_a = lc_runtime_in(a);
  ASSERT_TRUE(rt_a && rt_b);

  // The relay and the accepting endpoint in b.
  auto relay = rt_b->block_on([]() -> asio::awaitable<std::unique_ptr<fixture_relay::Server>> {
    fixture_relay::Options o;
    o.listen_ip = "198.18.42.2";
    auto s = fixture_relay::Server::start(o);
    co_return s ? std::move(*s) : nullptr;
  }());
  ASSERT_TRUE(relay);
  const auto url = pemu_base::RelayUrl::parse(relay->relay_url("198.18.42.2")).value();
  auto server = lc_bind(*rt_b, 93, lc_relay(url));
  auto client = lc_bind(*rt_a, 94, lc_relay(url));
  ASSERT_TRUE(server && client);
  server->relay_network_change(url);
  client->relay_network_change(url);
  auto home = [&url](const Endpoint& ep) {
    const auto urls = ep.addr().relay_urls();
    return std::find(urls.begin(), urls.end(), url) != urls.end();
  };
  ASSERT_TRUE(lc_eventually([&] { return home(*server) && home(*client); }));
  Router router =
      Router::builder(*server).accept(quic::alpn_bytes("lcxfer/1"), std::make_shared<LcEcho>()).spawn(rt_b->handle());

  LcTransfer t;
  auto running = rt_a->spawn(lc_transfer(*client, pemu_base::EndpointAddr(server->id()).with_relay_url(url), t));
  ASSERT_TRUE(lc_eventually([&] { return t.chunks.load() >= 16 || !t.error.empty(); }));
  ASSERT_TRUE(t.error.empty()) << t.error;
  const auto rebinds = client->socket_rebinds();
  ASSERT_EQ(netns::run({"ip", "netns", "exec", a, "ip", "addr", "del", "198.18.42.3/24", "dev", ia}), 0);
  EXPECT_TRUE(lc_eventually([&] { return client->socket_rebinds() > rebinds; }));
  const auto forwarded = relay->counters().datagrams_forwarded;
  t.changed.store(true);
  (void)rt_a->block_on(running.join());
  EXPECT_TRUE(t.error.empty()) << t.error;
  EXPECT_GE(t.chunks_after.load(), 64u);
  // What went on after the change went through the relay; no direct path was ever proven.
  EXPECT_GT(relay->counters().datagrams_forwarded, forwarded);
  EXPECT_FALSE(client->selected_path(server->id()).has_value());

  EXPECT_TRUE(rt_b->block_on(router.shutdown()).has_value());
  rt_a->block_on(client->close());
}

// A default route replaced by an equal one is announced by the kernel: the socket sees it and treats it as a minor
// change (its sockets stay as they are); a default route through another gateway is seen too.
TEST(NetnsLinkChange, ADefaultRouteReplacedIsSeenAsAMinorChange) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  netns::Rig rig("dcrte");
  const std::string a = rig.add_namespace("a"), b = rig.add_namespace("b");
  const std::string ia = rig.ifname("a"), ib = rig.ifname("b");
  rig.veth(a, ia, b, ib);
  rig.address(a, ia, "198.18.43.1/24");
  rig.address(b, ib, "198.18.43.2/24");
  rig.address(b, ib, "198.18.43.4/24");
  rig.route(a, {"default", "via", "198.18.43.2"});
  ASSERT_TRUE(rig.failed().empty()) << rig.failed();
  auto rt = lc_runtime_in(a);
  ASSERT_TRUE(rt);
  testing::LogCapture logs({"pemu::socket::actor"});
  auto ep = lc_bind(*rt, 95, [](Builder b) { return b; });
  ASSERT_TRUE(ep);
  const std::string minor = "link change detected is_major=false";
  struct Case {
    const char* gateway;
  };
  for (const Case c : {Case{"198.18.43.2"}, Case{"198.18.43.4"}}) {
    SCOPED_TRACE(c.gateway);
    const auto seen = logs.count(minor);
    ASSERT_EQ(netns::run({"ip", "netns", "exec", a, "ip", "route", "replace", "default", "via", c.gateway, "dev", ia}),
              0);
    EXPECT_TRUE(lc_eventually([&] { return logs.count(minor) > seen; }));
  }
  EXPECT_EQ(logs.count("link change detected is_major=true"), 0u);
  EXPECT_EQ(ep->socket_rebinds(), 0u);
  rt->block_on(ep->close());
}

}  // namespace
}  // namespace pemu
