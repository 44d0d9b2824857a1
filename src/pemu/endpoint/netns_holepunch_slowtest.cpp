// Hole punching through address-translating routers, between network namespaces the test makes:
//
//   la (endpoint a) -- na (router) -- mid (relay, address discovery) -- nb (router) -- lb (endpoint b)
//
// Each router masquerades its LAN behind its uplink address and drops unsolicited inbound traffic; "masquerade"
// keeps the LAN host's port, "masquerade fully-random" picks another. The relay and its address-discovery service
// live in the middle. a and b bind, learn their router's public address from the address discovery (a direct
// address, so a candidate) and know each other only by the relay's URL.
// - Port-keeping routers: a dials b through the relay; the first round punches and the direct path to b's router is
//   selected. A rule in the middle cutting UDP between the routers makes the direct path go silent, it is abandoned,
//   and the relay carries the echoes; lifted, a later round (the end of a window an earlier trigger scheduled, or
//   the actor's periodic connection check: the endpoint takes no clock, so that one runs on the steady clock's
//   minute) punches again and the direct path is selected again. A 256 MiB transfer started on the relay (the
//   routers cut until it ran) completes byte for byte across the switch to the punched path.
// - Fully-random routers: rounds fail to validate, the connection stays on the relay and keeps working, and rounds
//   come no more often than one per 5 s window.
// - A third host on each LAN (its router) sends candidate sets and "punch now" with a wrong MAC (on the
//   connection's real channel, and on another key's channel), from the source of the punched path, naming an
//   address of its own: nothing goes to that address and neither side's paths nor selection change.
// Needs root, `ip` and `nft` (the namespace rig), and skips without them; nothing it sends leaves the namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/crypto/blake3.hpp"
#include "fixture_relay.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/socket/probe/path_probe.hpp"
#include "pemu/socket/remote_map/path_watcher.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/log_capture.hpp"
#include "pemu/testing/netns.hpp"
#include "pemu/testing/netns_endpoints.hpp"
#include "qad_server.hpp"

namespace pemu {
namespace {

namespace netns = pemu::testing::netns;
namespace rm = pemu::socket::remote_map;
using namespace std::chrono_literals;

constexpr std::uint16_t kHpPortA = 7402;
constexpr std::uint16_t kHpPortB = 7401;
constexpr const char* kHpRelayIp = "198.19.0.10";
constexpr const char* kHpPublicA = "198.19.1.1";
constexpr const char* kHpPublicB = "198.19.2.1";
constexpr std::string_view kHpAlpn = "punch/1";
constexpr std::uint64_t kHpTransferBytes = 256ull << 20;
constexpr std::uint64_t kHpHoldAt = 8ull << 20;

bool hp_on_relay(const rm::PathSnapshot& s) {
  const auto* p = netns::selected(s);
  return p && p->remote.relay() != nullptr;
}

// The selected path goes straight to `to` ("ip:port"; a dual-stack socket's IPv4-mapped form counts as IPv4).
bool hp_on_direct(const rm::PathSnapshot& s, const std::string& to) {
  const auto* p = netns::selected(s);
  if (!p || !p->remote.ip()) return false;
  const auto addr = pemu_base::Addr::from_socket_addr(*p->remote.ip());
  return addr.ip() && addr.ip()->to_string() == to;
}

// Records of `target` containing every one of `needles`.
std::size_t hp_logged(const testing::LogCapture& logs, std::string_view target, std::vector<std::string> needles) {
  std::size_t n = 0;
  for (const auto& rec : logs.records()) {
    if (rec.target != target) continue;
    bool all = true;
    for (const auto& w : needles) all = all && rec.text.find(w) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

// The rounds that had `public_b` to punch, started before the direct path to it was first selected.
std::size_t hp_rounds_before_direct(const testing::LogCapture& logs, const std::string& remote,
                                    const std::string& public_b) {
  std::size_t rounds = 0;
  for (const auto& rec : logs.records()) {
    if (rec.text.find("remote=" + remote) == std::string::npos) continue;
    if (rec.target == "pemu::_events::qnt::init" && rec.text.find(public_b) != std::string::npos) ++rounds;
    if (rec.target == "pemu::_events::path::selected" &&
        rec.text.find("network_path=Ip(" + public_b) != std::string::npos)
      break;
  }
  return rounds;
}

struct HpTransfer : netns::Transfer {
  std::string first_path;
};

// The dial through the relay; with `transfer`, the transfer starts on the new connection at once, before the first
// round had any chance to punch (which takes the peer's candidates and a second challenge at least).
asio::awaitable<std::expected<Connection, std::string>> hp_dial(Endpoint ep, pemu_base::EndpointAddr to,
                                                                HpTransfer* transfer, base::async::RuntimeHandle rt) {
  auto c = co_await ep.connect(std::move(to), quic::alpn_bytes(kHpAlpn));
  if (!c) co_return std::unexpected(c.error().to_string());
  if (transfer) {
    // The client's selected path when the first chunk was written (read by the test once `written` is above zero).
    transfer->after_first_write = [c = *c, transfer] {
      if (!c.paths()) return;
      const auto snap = c.paths()->snapshot();
      const auto* p = netns::selected(snap);
      transfer->first_path = p ? p->remote.debug() : "none";
    };
    (void)rt.spawn(netns::transfer(*c, *transfer));
  }
  co_return std::move(*c);
}

// The rig world: five namespaces, the relay and its address discovery in the middle, an endpoint on each LAN on a
// run time of its own inside its namespace. Everything is closed and removed when it goes, however the test ends.
struct HpWorld {
  netns::Rig rig;
  std::string la, na, mid, nb, lb;
  std::string ia, ib;  // the endpoints' LAN interfaces
  std::string failed;
  std::unique_ptr<base::async::Runtime> rt_a, rt_b;
  std::optional<fixture_relay::RelayIdentity> identity;
  std::unique_ptr<fixture_relay::Server> relay;
  std::unique_ptr<fixture_relay::QadServer> qad;
  std::optional<pemu_base::RelayUrl> url;
  std::optional<Endpoint> client, server;
  std::optional<Router> router;
  std::shared_ptr<netns::Served> served = std::make_shared<netns::Served>();
  std::optional<Connection> conn;  // the client's

  explicit HpWorld(const std::string& tag) : rig(tag) {}

  ~HpWorld() {
    conn.reset();
    if (conn_close_) conn_close_();
    if (router && rt_b) (void)rt_b->block_on(router->shutdown());
    if (client && rt_a) rt_a->block_on(client->close());
    if (server && rt_b) rt_b->block_on(server->close());
    client.reset();
    server.reset();
    qad.reset();
    relay.reset();
  }

  // The namespaces, links, addresses, routes and the routers' rules (`masquerade` with `flags`).
  bool make_net(const std::string& flags) {
    la = rig.add_namespace("la");
    na = rig.add_namespace("na");
    mid = rig.add_namespace("mid");
    nb = rig.add_namespace("nb");
    lb = rig.add_namespace("lb");
    ia = rig.ifname("la");
    ib = rig.ifname("lb");
    const std::string nal = rig.ifname("nal"), nau = rig.ifname("nau"), ma = rig.ifname("ma"), mb = rig.ifname("mb"),
                      nbu = rig.ifname("nbu"), nbl = rig.ifname("nbl");
    rig.veth(la, ia, na, nal);
    rig.veth(na, nau, mid, ma);
    rig.veth(mid, mb, nb, nbu);
    rig.veth(nb, nbl, lb, ib);
    rig.address(la, ia, "198.18.1.2/24");
    rig.address(na, nal, "198.18.1.1/24");
    rig.address(na, nau, std::string(kHpPublicA) + "/24");
    rig.address(mid, ma, "198.19.1.2/24");
    rig.address(mid, mb, "198.19.2.2/24");
    rig.address(mid, "lo", std::string(kHpRelayIp) + "/32");
    rig.address(nb, nbu, std::string(kHpPublicB) + "/24");
    rig.address(nb, nbl, "198.18.2.1/24");
    rig.address(lb, ib, "198.18.2.2/24");
    rig.route(la, {"default", "via", "198.18.1.1"});
    rig.route(lb, {"default", "via", "198.18.2.1"});
    rig.route(na, {"default", "via", "198.19.1.2"});
    rig.route(nb, {"default", "via", "198.19.2.2"});
    rig.forwarding(na);
    rig.forwarding(mid);
    rig.forwarding(nb);
    for (const auto& [ns, up] : {std::pair{na, nau}, std::pair{nb, nbu}}) {
      rig.nft(ns,
              "table ip nat {\n"
              "  chain postrouting { type nat hook postrouting priority 100; oifname \"" +
                  up + "\" masquerade " + flags +
                  "; }\n"
                  "}\n"
                  "table inet filter {\n"
                  "  chain input { type filter hook input priority 0; iifname \"" +
                  up +
                  "\" ct state new drop; }\n"
                  "  chain forward { type filter hook forward priority 0; iifname \"" +
                  up +
                  "\" ct state new drop; }\n"
                  "}\n");
    }
    return rig.failed().empty();
  }

  // UDP between the routers' public addresses dropped in the middle (both ways), or let through again.
  void cut(bool on) {
    if (on) {
      rig.nft(mid, std::string("table inet dchpcut {\n"
                               "  chain forward { type filter hook forward priority 0; policy accept;\n"
                               "    ip saddr ") +
                       kHpPublicA + " ip daddr " + kHpPublicB + " meta l4proto udp drop;\n" + "    ip saddr " +
                       kHpPublicB + " ip daddr " + kHpPublicA + " meta l4proto udp drop;\n  }\n}\n");
    } else if (netns::run({"ip", "netns", "exec", mid, "nft", "delete", "table", "inet", "dchpcut"}) != 0) {
      failed = "nft delete table inet dchpcut";
    }
  }

  Builder customise(Builder bld) const {
    quic::TransportSettings t;
    // Hole punching on; short path timers, so that a silent path is given up in seconds.
    t.nat_traversal = true;
    t.path_keep_alive_interval = 250ms;
    t.path_idle_timeout = 2s;
    const relay::RelayMap map({relay::RelayConfig{*url, relay::RelayQuicConfig{qad->port()}, std::nullopt}});
    return std::move(bld)
        .relay_mode(RelayMode::custom(map))
        .ca_tls_config(pemu_base::CaTlsConfig::only_roots({identity->ca.cert_der}))
        .net_report_switches(false, false)
        .transport_config(t);
  }

  std::expected<Endpoint, std::string> bind(base::async::Runtime& rt, std::uint8_t seed, std::uint16_t port) {
    return rt.block_on([](HpWorld* w, base::async::RuntimeHandle h, std::uint8_t seed,
                          std::uint16_t port) -> asio::awaitable<std::expected<Endpoint, std::string>> {
      auto b = Builder::empty()
                   .clear_ip_transports()
                   .secret_key(test_support::key(seed))
                   .bind_addr("0.0.0.0:" + std::to_string(port));
      if (!b) co_return std::unexpected("IPv4 bind address");
      auto bound = w->customise(Minimal{}.apply(std::move(*b))).bind(h);
      if (!bound) co_return std::unexpected(bound.error().to_string());
      co_return std::move(*bound);
    }(this, rt.handle(), seed, port));
  }

  // Whether `ep` has the relay as its home relay and a direct address on its router's public address (with `port`,
  // when given: a port-keeping router).
  bool reported(const Endpoint& ep, const std::string& public_ip, std::optional<std::uint16_t> port) const {
    const auto urls = ep.addr().relay_urls();
    if (std::find(urls.begin(), urls.end(), *url) == urls.end()) return false;
    for (const auto& a : ep.addr().ip_addrs()) {
      const std::string s = a.to_string();
      if (port ? s == public_ip + ":" + std::to_string(*port) : s.starts_with(public_ip + ":")) return true;
    }
    return false;
  }

  // The relay and its address discovery, both endpoints with their reports done, the server's router; then the
  // client dials the server by its relay URL alone (and, with `transfer`, starts it at once).
  ::testing::AssertionResult start(bool ports_kept, HpTransfer* transfer = nullptr) {
    rt_a = nullptr;
    (void)netns::in_namespace(la, [&] { rt_a = base::async::testing::make_runtime(2); });
    (void)netns::in_namespace(lb, [&] { rt_b = base::async::testing::make_runtime(2); });
    if (!rt_a || !rt_b) return ::testing::AssertionFailure() << "run times in the namespaces";
    auto id = fixture_relay::create_identity({kHpRelayIp});
    if (!id) return ::testing::AssertionFailure() << "identity: " << id.error();
    identity = std::move(*id);
    std::string error;
    (void)netns::in_namespace(mid, [&] {
      fixture_relay::Options o;
      o.listen_ip = kHpRelayIp;
      o.tls = *identity;
      auto s = fixture_relay::Server::start(o);
      if (!s) {
        error = "relay: " + s.error();
        return;
      }
      relay = std::move(*s);
      auto q = fixture_relay::QadServer::start({.listen_ip = kHpRelayIp, .identity = *identity});
      if (!q) {
        error = "address discovery: " + q.error();
        return;
      }
      qad = std::move(*q);
    });
    if (!relay || !qad) return ::testing::AssertionFailure() << error;
    url = pemu_base::RelayUrl::parse(relay->relay_url(kHpRelayIp)).value();
    auto sb = bind(*rt_b, 111, kHpPortB);
    if (!sb) return ::testing::AssertionFailure() << "server bind: " << sb.error();
    server = std::move(*sb);
    auto cb = bind(*rt_a, 112, kHpPortA);
    if (!cb) return ::testing::AssertionFailure() << "client bind: " << cb.error();
    client = std::move(*cb);
    const auto pa = ports_kept ? std::optional(kHpPortA) : std::nullopt;
    const auto pb = ports_kept ? std::optional(kHpPortB) : std::nullopt;
    if (!netns::eventually([&] { return reported(*server, kHpPublicB, pb) && reported(*client, kHpPublicA, pa); }))
      return ::testing::AssertionFailure()
             << "no report: client " << client->addr().debug() << "; server " << server->addr().debug();
    router = Router::builder(*server)
                 .accept(quic::alpn_bytes(kHpAlpn), std::make_shared<netns::EchoHashHandler>(served))
                 .spawn(rt_b->handle());
    auto c = rt_a->block_on(
        hp_dial(*client, pemu_base::EndpointAddr(server->id()).with_relay_url(*url), transfer, rt_a->handle()));
    if (!c) return ::testing::AssertionFailure() << "connect: " << c.error();
    conn = std::move(*c);
    conn_close_ = [c = *conn]() mutable { c.close(0, {}); };
    if (!conn->paths()) return ::testing::AssertionFailure() << "the connection has no path watcher";
    // The server has the connection once the first stream went through: an echo, or the transfer's first bytes
    // (an echo would wait behind the whole transfer).
    if (!transfer) {
      const std::string e = echo(16);
      if (!e.empty()) return ::testing::AssertionFailure() << "first echo: " << e;
    } else {
      (void)netns::eventually([&] { return served->get().has_value(); });
    }
    if (!served->get() || !served->get()->paths())
      return ::testing::AssertionFailure() << "the server's connection has no path watcher";
    return ::testing::AssertionSuccess();
  }

  static std::string public_a() { return std::string(kHpPublicA) + ":" + std::to_string(kHpPortA); }
  static std::string public_b() { return std::string(kHpPublicB) + ":" + std::to_string(kHpPortB); }

  std::string echo(std::size_t n) { return rt_a->block_on(netns::echo(*conn, n)); }
  rm::PathSnapshot client_paths() const { return conn->paths()->snapshot(); }
  rm::PathSnapshot server_paths() {
    auto c = served->get();
    return c && c->paths() ? c->paths()->snapshot() : rm::PathSnapshot{};
  }
  std::string describe() {
    return "client " + netns::describe(client_paths()) + "; server " + netns::describe(server_paths());
  }

  // Both sides on the punched path: the client to b's router, the server to a's.
  bool punched() { return hp_on_direct(client_paths(), public_b()) && hp_on_direct(server_paths(), public_a()); }

 private:
  std::function<void()> conn_close_;
};

std::vector<std::string> hp_targets() {
  return {"pemu::_events::qnt::init", "pemu::_events::path::selected", "pemu::_events::path::abandoned",
          "pemu::socket::probe"};
}

TEST(NetnsHolepunch, PortKeepingRoutersPunchAndATransferStartedOnTheRelayCrossesTheSwitch) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  testing::LogCapture logs(hp_targets());
  HpWorld w("dchpk");
  ASSERT_TRUE(w.make_net("")) << w.rig.failed();
  // UDP between the routers cut until the transfer runs on the relay: no round can punch before it started. (How
  // soon the first round punches is shown by TheFirstRoundPunches...)
  w.cut(true);
  ASSERT_TRUE(w.rig.failed().empty()) << w.rig.failed();
  HpTransfer t;
  t.bytes = kHpTransferBytes;
  t.hold_at = kHpHoldAt;
  t.hold.store(true);
  ASSERT_TRUE(w.start(true, &t));
  const std::string server_short(w.server->id().fmt_short().view());
  ASSERT_TRUE(netns::eventually([&] { return t.written.load() >= kHpHoldAt || t.done.load(); }, 120s));
  ASSERT_FALSE(t.done.load()) << t.error;
  EXPECT_NE(t.first_path.find("Relay"), std::string::npos) << t.first_path;
  EXPECT_TRUE(hp_on_relay(w.client_paths())) << w.describe();
  EXPECT_GE(hp_logged(logs, "pemu::_events::qnt::init", {"remote=" + server_short, w.public_b()}), 1u);

  // Lifted: a round punches (the actor's triggers: see TheFirstRoundPunches...) and the direct path to b's router is
  // selected on both sides while the transfer waits; then it goes on across the switch and completes byte for byte.
  w.cut(false);
  ASSERT_TRUE(w.failed.empty()) << w.failed;
  ASSERT_TRUE(netns::eventually([&] { return w.punched(); }, 150s)) << w.describe();
  EXPECT_GE(hp_logged(logs, "pemu::_events::path::selected", {"remote=" + server_short, w.public_b()}), 1u);
  EXPECT_EQ(w.client->selected_path(w.server->id()), pemu_base::SocketAddr::parse(w.public_b()));
  t.hold.store(false);
  ASSERT_TRUE(netns::eventually([&] { return t.done.load(); }, 600s)) << "written " << t.written.load();
  ASSERT_TRUE(t.error.empty()) << t.error << "; " << w.describe();
  EXPECT_EQ(t.sent, t.received) << "the server's hash of the bytes differs";
  EXPECT_EQ(t.written.load(), kHpTransferBytes);
  EXPECT_TRUE(w.punched()) << w.describe();
  EXPECT_EQ(w.echo(2000), "");
}

TEST(NetnsHolepunch, FullyRandomRoutersKeepTheConnectionOnTheRelayAndRoundsWithinTheWindow) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  auto targets = hp_targets();
  targets.push_back("pemu::socket::remote_map::remote_state");
  testing::LogCapture logs(targets, spdlog::level::debug);
  HpWorld w("dchpr");
  ASSERT_TRUE(w.make_net("fully-random")) << w.rig.failed();
  ASSERT_TRUE(w.start(false));
  const std::string server_short(w.server->id().fmt_short().view());
  // A round ran (the peer's candidates arrived over the relay) and none of its challenges came through.
  ASSERT_TRUE(netns::eventually(
      [&] { return hp_logged(logs, "pemu::_events::qnt::init", {"remote=" + server_short}) >= 1; }, 30s));
  auto rounds = [&] {
    return hp_logged(logs, "pemu::_events::qnt::init", {"remote=" + server_short}) +
           hp_logged(logs, "pemu::socket::remote_map::remote_state", {"failed to initiate NAT traversal"});
  };
  const auto before = rounds();
  const auto interval = 12s;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < interval) {
    ASSERT_EQ(w.echo(2000), "") << w.describe();
    EXPECT_TRUE(hp_on_relay(w.client_paths())) << w.describe();
    std::this_thread::sleep_for(250ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto allowed = static_cast<std::size_t>(elapsed / 5s) + 1;
  EXPECT_LE(rounds() - before, allowed);
  const auto c = w.client_paths();
  EXPECT_TRUE(hp_on_relay(c)) << netns::describe(c);
  for (const auto& p : c.paths) EXPECT_EQ(p.remote.ip(), nullptr) << netns::describe(c);
  EXPECT_TRUE(hp_on_relay(w.server_paths())) << netns::describe(w.server_paths());
  EXPECT_EQ(w.client->selected_path(w.server->id()), std::nullopt);
}

TEST(NetnsHolepunch, TheFirstRoundPunchesACutMovesToTheRelayAndALaterRoundPunchesAgain) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  testing::LogCapture logs(hp_targets());
  HpWorld w("dchpc");
  ASSERT_TRUE(w.make_net("")) << w.rig.failed();
  ASSERT_TRUE(w.start(true));
  const std::string server_short(w.server->id().fmt_short().view());
  // Within one window: the first round that had b's public address punched, and the direct path to it was selected
  // on both sides. (An earlier round may have had b's LAN address alone: each address b adds sends its new set.)
  ASSERT_TRUE(netns::eventually([&] { return w.punched(); }, 30s)) << w.describe();
  EXPECT_EQ(hp_rounds_before_direct(logs, server_short, w.public_b()), 1u);

  // Cut: the direct path goes silent, is abandoned for it, and the relay carries the echoes.
  const auto rounds = hp_logged(logs, "pemu::_events::qnt::init", {"remote=" + server_short});
  w.cut(true);
  ASSERT_TRUE(w.rig.failed().empty()) << w.rig.failed();
  EXPECT_TRUE(netns::eventually([&] { return hp_on_relay(w.client_paths()); }, 30s)) << w.describe();
  EXPECT_GE(hp_logged(logs, "pemu::_events::path::abandoned", {"remote=" + server_short, w.public_b(), "idle"}), 1u);
  EXPECT_GE(hp_logged(logs, "pemu::_events::path::selected", {"remote=" + server_short, "Relay("}), 1u);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(w.echo(2000), "") << w.describe();

  // Lifted: a later round punches again and the direct path is selected again. Echoes go through all along. The
  // round comes from the triggers the actor has: the end of a 5 s window an earlier trigger scheduled, else its
  // periodic connection check (once a minute on the steady clock: the endpoint takes no clock of a test's), which
  // finds no good direct path.
  const auto rounds_at_lift = hp_logged(logs, "pemu::_events::qnt::init", {"remote=" + server_short});
  w.cut(false);
  ASSERT_TRUE(w.failed.empty()) << w.failed;
  const auto until = std::chrono::steady_clock::now() + 150s;  // a bound on a lost round, not a timing check
  while (!w.punched() && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(w.echo(200), "") << w.describe();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(w.punched()) << w.describe();
  EXPECT_GT(hp_logged(logs, "pemu::_events::qnt::init", {"remote=" + server_short}), rounds_at_lift);
  EXPECT_GE(rounds_at_lift, rounds);
  EXPECT_EQ(w.echo(2000), "");
}

// ---- Forgeries from a third host on each LAN ----------------------------------------------------------------

std::uint16_t hp_sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// Sends `payload` as one UDP datagram from `src` to `dst` (both IPv4), its source forged, from inside
// namespace `ns`. False when it could not.
bool hp_send_forged(const std::string& ns, const pemu_base::SocketAddr& src, const pemu_base::SocketAddr& dst,
                    std::span<const std::uint8_t> payload) {
  bool sent = false;
  (void)netns::in_namespace(ns, [&] {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return;
    std::vector<std::uint8_t> pkt(20 + 8 + payload.size());
    in_addr s{}, d{};
    std::memcpy(&s, src.ip.data(), 4);
    std::memcpy(&d, dst.ip.data(), 4);
    pkt[0] = 0x45;
    pkt[2] = static_cast<std::uint8_t>(pkt.size() >> 8);
    pkt[3] = static_cast<std::uint8_t>(pkt.size());
    pkt[8] = 64;
    pkt[9] = IPPROTO_UDP;
    std::memcpy(pkt.data() + 12, &s, 4);
    std::memcpy(pkt.data() + 16, &d, 4);
    const std::uint16_t ipsum = static_cast<std::uint16_t>(~hp_sum(pkt.data(), 20));
    pkt[10] = static_cast<std::uint8_t>(ipsum >> 8);
    pkt[11] = static_cast<std::uint8_t>(ipsum);
    std::uint8_t* u = pkt.data() + 20;
    const std::size_t ulen = 8 + payload.size();
    u[0] = static_cast<std::uint8_t>(src.port >> 8);
    u[1] = static_cast<std::uint8_t>(src.port);
    u[2] = static_cast<std::uint8_t>(dst.port >> 8);
    u[3] = static_cast<std::uint8_t>(dst.port);
    u[4] = static_cast<std::uint8_t>(ulen >> 8);
    u[5] = static_cast<std::uint8_t>(ulen);
    std::memcpy(u + 8, payload.data(), payload.size());
    std::uint32_t acc = hp_sum(pkt.data() + 12, 8);
    acc += IPPROTO_UDP;
    acc += static_cast<std::uint32_t>(ulen);
    std::uint16_t c = static_cast<std::uint16_t>(~hp_sum(u, ulen, acc));
    if (c == 0) c = 0xffff;
    u[6] = static_cast<std::uint8_t>(c >> 8);
    u[7] = static_cast<std::uint8_t>(c);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = d;
    sent = ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(pkt.size());
    ::close(fd);
  });
  return sent;
}

// The probe channel of the connection, read off a probe datagram seen on `ifn` in `ns` (probes go every
// keep-alive interval on every open path); nullopt when none came by within the bound.
std::optional<std::uint64_t> hp_sniff_channel(const std::string& ns, const std::string& ifn) {
  std::optional<std::uint64_t> channel;
  (void)netns::in_namespace(ns, [&] {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) return;
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_IP);
    sa.sll_ifindex = static_cast<int>(::if_nametoindex(ifn.c_str()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return;
    }
    std::vector<std::uint8_t> buf(65536);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!channel && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 20 + 8 + 10 || buf[9] != IPPROTO_UDP) continue;
      const std::size_t ihl = (buf[0] & 0x0f) * 4u;
      if (static_cast<std::size_t>(n) < ihl + 8 + 10) continue;
      const std::span<const std::uint8_t> payload(buf.data() + ihl + 8, static_cast<std::size_t>(n) - ihl - 8);
      if (!socket::probe::is_probe(payload)) continue;
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = v << 8 | payload[2 + i];
      channel = v;
    }
    ::close(fd);
  });
  return channel;
}

// A UDP socket bound at `addr` in `ns` that counts what arrives.
struct HpSink {
  int fd = -1;
  HpSink(const std::string& ns, const std::string& ip, std::uint16_t port) {
    (void)netns::in_namespace(ns, [&] {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
  }
  ~HpSink() {
    if (fd >= 0) ::close(fd);
  }
  std::size_t drain() {
    std::size_t n = 0;
    std::uint8_t buf[2048];
    while (fd >= 0 && ::recv(fd, buf, sizeof buf, 0) >= 0) ++n;
    return n;
  }
};

TEST(NetnsHolepunch, ForgedCandidatesAndPunchNowFromAThirdHostAreIgnored) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  auto targets = hp_targets();
  targets.push_back("pemu::_events::path::open");
  testing::LogCapture logs(targets);
  HpWorld w("dchpf");
  ASSERT_TRUE(w.make_net("")) << w.rig.failed();
  ASSERT_TRUE(w.start(true));
  ASSERT_TRUE(netns::eventually([&] { return w.punched(); }, 30s)) << w.describe();

  // The third host on each LAN is its router (on its LAN side), a socket there counting what comes to the address
  // the forgeries name.
  HpSink xa(w.na, "198.18.1.1", 9999), xb(w.nb, "198.18.2.1", 9999);
  ASSERT_GE(xa.fd, 0);
  ASSERT_GE(xb.fd, 0);
  // Each sink counts what reaches it from its LAN's endpoint host.
  for (const auto& [ns, to] : {std::pair{w.la, "198.18.1.1"}, std::pair{w.lb, "198.18.2.1"}}) {
    (void)netns::in_namespace(ns, [&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9999);
      ::inet_pton(AF_INET, to, &a.sin_addr);
      (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::close(fd);
    });
  }
  ASSERT_TRUE(netns::eventually([&] { return xa.drain() == 1; }, 5s));
  ASSERT_TRUE(netns::eventually([&] { return xb.drain() == 1; }, 5s));
  const auto channel = hp_sniff_channel(w.la, w.ia);
  ASSERT_TRUE(channel) << "no probe seen on a's link";

  const auto client_before = w.client_paths();
  const auto server_before = w.server_paths();
  const auto opens = hp_logged(logs, "pemu::_events::path::open", {});
  const auto selections = hp_logged(logs, "pemu::_events::path::selected", {});
  const auto client_rounds = hp_logged(logs, "pemu::socket::probe", {"punching ", "client=true"});
  const auto server_rounds = hp_logged(logs, "pemu::socket::probe", {"punching ", "client=false"});

  // To a as from b's router, and to b as from a's router (the punched path's source on each side), each naming the
  // third host on the receiver's LAN.
  struct Target {
    const char* name;
    std::string ns;
    pemu_base::SocketAddr from, to, x;
  };
  const Target to_targets[] = {
      {"to a", w.na, *pemu_base::SocketAddr::parse(w.public_b()), *pemu_base::SocketAddr::parse("198.18.1.2:7402"),
       *pemu_base::SocketAddr::parse("198.18.1.1:9999")},
      {"to b", w.nb, *pemu_base::SocketAddr::parse(w.public_a()), *pemu_base::SocketAddr::parse("198.18.2.2:7401"),
       *pemu_base::SocketAddr::parse("198.18.2.1:9999")},
  };
  socket::probe::ProbeKey other{};
  other.fill(0x5a);
  struct Forgery {
    const char* name;
    bool real_channel;  // the connection's channel (with another key's MAC), or another key's channel
    socket::probe::ProbeType type;
  };
  const Forgery forgeries[] = {
      {"candidates, real channel", true, socket::probe::ProbeType::Candidates},
      {"punch now, real channel", true, socket::probe::ProbeType::Punch},
      {"candidates, another channel", false, socket::probe::ProbeType::Candidates},
      {"punch now, another channel", false, socket::probe::ProbeType::Punch},
  };
  std::uint64_t seq = 1'000'000;
  for (int round = 0; round < 3; ++round) {
    for (const auto& tg : to_targets) {
      for (const auto& f : forgeries) {
        socket::probe::Probe p;
        p.channel = f.real_channel ? *channel : socket::probe::channel_id(other);
        p.type = f.type;
        p.nonce.fill(static_cast<std::uint8_t>(seq));
        p.seq = ++seq;
        if (f.type == socket::probe::ProbeType::Candidates) p.candidates = {tg.x};
        const auto d = socket::probe::encode(other, p);
        ASSERT_TRUE(hp_send_forged(tg.ns, tg.from, tg.to, d)) << tg.name << ", " << f.name;
      }
    }
    std::this_thread::sleep_for(150ms);  // past the punch interval: each round of forgeries could start one
  }
  // Longer than a round's duration (2 s): any challenge a forged round sent would have arrived by now.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(w.echo(2000), "");
  EXPECT_EQ(xa.drain(), 0u) << "a datagram reached the address only a forgery named (a's LAN)";
  EXPECT_EQ(xb.drain(), 0u) << "a datagram reached the address only a forgery named (b's LAN)";
  EXPECT_GE(hp_logged(logs, "pemu::socket::probe", {"probe rejected"}), 1u) << "no forgery reached a connection";
  EXPECT_TRUE(netns::same_paths(client_before, w.client_paths()))
      << netns::describe(client_before) << " -> " << netns::describe(w.client_paths());
  EXPECT_TRUE(netns::same_paths(server_before, w.server_paths()))
      << netns::describe(server_before) << " -> " << netns::describe(w.server_paths());
  EXPECT_EQ(hp_logged(logs, "pemu::_events::path::open", {}), opens);
  EXPECT_EQ(hp_logged(logs, "pemu::_events::path::selected", {}), selections);
  // Rounds of a's own (the end of a 5 s window may bring one) are followed by b's; no forged punch now started one.
  EXPECT_LE(hp_logged(logs, "pemu::socket::probe", {"punching ", "client=false"}) - server_rounds,
            hp_logged(logs, "pemu::socket::probe", {"punching ", "client=true"}) - client_rounds);
  EXPECT_EQ(hp_logged(logs, "pemu::_events::qnt::init", {"198.18.1.1:9999"}), 0u);
  for (const auto& a : w.client->remote_addrs(w.server->id())) EXPECT_NE(a.to_string(), "198.18.1.1:9999");
  for (const auto& a : w.server->remote_addrs(w.client->id())) EXPECT_NE(a.to_string(), "198.18.2.1:9999");
}

}  // namespace
}  // namespace pemu
