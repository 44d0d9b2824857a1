// bench-deps: pemu fixture_relay fixture_relay_qad bench_netns bench_endpoint_bulk
// Hole punching between two hosts behind port-keeping NAT routers, in network namespaces of the bench's own:
//
//   a -- router a -- middle (the test relay with its address discovery) -- router b -- b
//
// In the same run:
// - the time from an established relay connection (dialled by the relay URL alone) to a selected punched direct
//   path, set against the QUIC handshake over the relay between the same hosts (goal: at most 3x);
// - QUIC bulk (256 MiB on one stream) over the punched path, set against the same transfer between the same hosts
//   with the NAT rules removed and the middle routing the LANs (a dial to b's own address; goal: at least 0.9x).
// Each case runs kRounds times with a new dialling endpoint, interleaved; medians.
// Needs root (namespaces, veth links, nft); says so and records nothing without it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "fixture_relay.hpp"
#include "endpoint_bulk.hpp"
#include "netns_bench.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/socket/remote_map/path_watcher.hpp"
#include "pemu_relay/relay_map.hpp"
#include "qad_server.hpp"
#include "report.hpp"
#include "run.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kBulkBytes = 256ull << 20;
constexpr std::size_t kPiece = 64 * 1024;
constexpr int kRounds = 5;
constexpr std::string_view kAlpn = "bench/holepunch";
constexpr const char* kRelayIp = "198.19.0.10";
constexpr std::uint16_t kServerPort = 7421;

using bench::median;
using bench::netns::check;
using bench::netns::in;
using bench::netns::in_ns;
using bench::netns::runtime_in;
using bench::netns::sh;

struct World {
  std::string la, na, mid, nb, lb;
  std::string ia, ib, nal, nau, ma, mb, nbu, nbl;
  std::optional<fixture_relay::RelayIdentity> identity;
  std::unique_ptr<fixture_relay::Server> relay;
  std::unique_ptr<fixture_relay::QadServer> qad;
  std::optional<pemu_base::RelayUrl> url;

  void nat(bool on) {
    if (on) {
      (void)sh(in(mid) + "ip route del 198.18.1.0/24");
      (void)sh(in(mid) + "ip route del 198.18.2.0/24");
    }
    for (const auto& [ns, up] : {std::pair{na, nau}, std::pair{nb, nbu}}) {
      if (on) {
        const std::string rules = "/tmp/dchpbench-" + std::to_string(::getpid()) + ".nft";
        FILE* f = std::fopen(rules.c_str(), "w");
        check(f != nullptr, "nft rules file");
        std::fprintf(f,
                     "table ip dchpnat {\n"
                     "  chain postrouting { type nat hook postrouting priority 100; oifname \"%s\" masquerade; }\n"
                     "}\n"
                     "table inet dchpfilter {\n"
                     "  chain input { type filter hook input priority 0; iifname \"%s\" ct state new drop; }\n"
                     "  chain forward { type filter hook forward priority 0; iifname \"%s\" ct state new drop; }\n"
                     "}\n",
                     up.c_str(), up.c_str(), up.c_str());
        std::fclose(f);
        check(sh(in(ns) + "nft -f " + rules), "router rules");
        std::remove(rules.c_str());
      } else {
        check(sh(in(ns) + "nft delete table ip dchpnat") && sh(in(ns) + "nft delete table inet dchpfilter"),
              "router rules removed");
      }
    }
    if (!on) {
      // The middle routes the LANs, so that the hosts reach each other's own addresses.
      check(sh(in(mid) + "ip route replace 198.18.1.0/24 via 198.19.1.1") &&
                sh(in(mid) + "ip route replace 198.18.2.0/24 via 198.19.2.1"),
            "routes to the LANs");
      (void)sh(in(na) + "conntrack -F");
      (void)sh(in(nb) + "conntrack -F");
    }
  }

  void make() {
    const std::string pid = std::to_string(::getpid());
    const std::string short_pid = std::to_string(::getpid() % 10000);
    for (auto* ns : {&la, &na, &mid, &nb, &lb}) {
      const char* role = ns == &la ? "la" : ns == &na ? "na" : ns == &mid ? "mid" : ns == &nb ? "nb" : "lb";
      *ns = "dchpbench-" + pid + "-" + role;
      check(bench::netns::add_namespace(*ns), "namespace");
    }
    ia = "dchpa" + short_pid;
    ib = "dchpb" + short_pid;
    nal = "dchpnal" + short_pid;
    nau = "dchpnau" + short_pid;
    ma = "dchpma" + short_pid;
    mb = "dchpmb" + short_pid;
    nbu = "dchpnbu" + short_pid;
    nbl = "dchpnbl" + short_pid;
    auto veth = [&](const std::string& ns1, const std::string& if1, const std::string& ns2, const std::string& if2) {
      check(sh(in(ns1) + "ip link add " + if1 + " type veth peer name " + if2 + " netns " + ns2), "veth");
      check(sh(in(ns1) + "ip link set " + if1 + " up") && sh(in(ns2) + "ip link set " + if2 + " up"), "links up");
    };
    veth(la, ia, na, nal);
    veth(na, nau, mid, ma);
    veth(mid, mb, nb, nbu);
    veth(nb, nbl, lb, ib);
    auto addr = [&](const std::string& ns, const std::string& ifn, const std::string& cidr) {
      check(sh(in(ns) + "ip addr add " + cidr + " dev " + ifn), "address");
    };
    addr(la, ia, "198.18.1.2/24");
    addr(na, nal, "198.18.1.1/24");
    addr(na, nau, "198.19.1.1/24");
    addr(mid, ma, "198.19.1.2/24");
    addr(mid, mb, "198.19.2.2/24");
    addr(mid, "lo", std::string(kRelayIp) + "/32");
    addr(nb, nbu, "198.19.2.1/24");
    addr(nb, nbl, "198.18.2.1/24");
    addr(lb, ib, "198.18.2.2/24");
    check(sh(in(la) + "ip route add default via 198.18.1.1") && sh(in(lb) + "ip route add default via 198.18.2.1") &&
              sh(in(na) + "ip route add default via 198.19.1.2") && sh(in(nb) + "ip route add default via 198.19.2.2"),
          "routes");
    for (const auto* ns : {&na, &mid, &nb}) check(sh(in(*ns) + "sysctl -w net.ipv4.ip_forward=1"), "forwarding");
    nat(true);

    auto id = fixture_relay::create_identity({kRelayIp});
    check(id.has_value(), "relay identity");
    identity = std::move(*id);
    in_ns(mid, [&] {
      fixture_relay::Options o;
      o.listen_ip = kRelayIp;
      o.tls = *identity;
      if (auto s = fixture_relay::Server::start(o)) relay = std::move(*s);
      if (auto q = fixture_relay::QadServer::start({.listen_ip = kRelayIp, .identity = *identity})) qad = std::move(*q);
    });
    check(relay && qad, "relay and address discovery");
    url = pemu_base::RelayUrl::parse(relay->relay_url(kRelayIp)).value();
  }

  // An endpoint with hole punching on, its home relay the test relay, its report done (a direct address on
  // `public_ip` when given).
  pemu::Endpoint bind(base::async::Runtime& rt, std::uint8_t key, std::uint16_t port,
                      std::optional<std::string> public_ip) {
    auto ep = rt.block_on([](World* w, base::async::RuntimeHandle h, std::uint8_t key,
                             std::uint16_t port) -> asio::awaitable<std::optional<pemu::Endpoint>> {
      auto b = pemu::Builder::empty()
                   .clear_ip_transports()
                   .secret_key(pemu_base::SecretKey::from_bytes(bench::netns::seed(key)))
                   .bind_addr("0.0.0.0:" + std::to_string(port));
      if (!b) co_return std::nullopt;
      pemu::quic::TransportSettings t;
      t.nat_traversal = true;
      auto ep = pemu::Minimal{}
                    .apply(std::move(*b))
                    .relay_mode(pemu::RelayMode::custom(pemu::relay::RelayMap({pemu::relay::RelayConfig{
                        *w->url, pemu::relay::RelayQuicConfig{w->qad->port()}, std::nullopt}})))
                    .ca_tls_config(pemu_base::CaTlsConfig::only_roots({w->identity->ca.cert_der}))
                    .net_report_switches(false, false)
                    .transport_config(t)
                    .bind(h);
      if (!ep) co_return std::nullopt;
      co_return std::move(*ep);
    }(this, rt.handle(), key, port));
    check(ep.has_value(), "bind");
    for (int i = 0;; ++i) {
      const auto urls = ep->addr().relay_urls();
      bool ready = std::find(urls.begin(), urls.end(), *url) != urls.end();
      if (public_ip) {
        const auto ips = ep->addr().ip_addrs();
        ready = ready && std::any_of(ips.begin(), ips.end(),
                                     [&](const auto& a) { return a.to_string().starts_with(*public_ip + ":"); });
      }
      if (ready) break;
      check(i < 30'000, "home relay and report");
      std::this_thread::sleep_for(1ms);
    }
    return std::move(*ep);
  }
};

bool direct_selected(const pemu::Connection& c) {
  if (!c.paths()) return false;
  const auto s = c.paths()->snapshot();
  for (const auto& p : s.paths)
    if (p.remote.ip() && s.selected == p.id) return true;
  return false;
}

asio::awaitable<void> pause(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Run {
  double handshake_ms = 0;  // the dial over the relay
  double punch_ms = 0;      // from the established connection to a selected direct path
  double mbs = 0;
};

// Dials `to`; with `punch`, waits for the direct path to be selected (polled every 200 us), then sends kBulkBytes
// on one stream until the receiver has read them all.
asio::awaitable<Run> dial_and_bulk(pemu::Endpoint from, pemu_base::EndpointAddr to, bool punch) {
  Run run;
  const auto t0 = Clock::now();
  auto c = co_await from.connect(std::move(to), pemu::quic::alpn_bytes(kAlpn));
  check(c.has_value(), "connect");
  const auto t1 = Clock::now();
  run.handshake_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  if (punch) {
    while (!direct_selected(*c)) {
      check(Clock::now() - t1 < 30s, "no punched path");
      co_await pause(200us);
    }
    run.punch_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  }
  const auto mbs = co_await bench::endpoint::send_bulk(*c, kBulkBytes, kPiece);
  check(mbs.has_value(), mbs ? "" : mbs.error());
  run.mbs = *mbs;
  if (punch) check(direct_selected(*c), "the punched path stayed selected");
  c->close(0, {});
  co_return run;
}

}  // namespace

int main() {
  bench::netns::set_name("netns_holepunch_bench");
  if (const std::string why = bench::netns::unavailable(); !why.empty()) {
    std::printf("netns_holepunch_bench: skipped, %s\n", why.c_str());
    return 0;
  }
  std::atexit(bench::netns::remove_namespaces);
  World w;
  w.make();
  {
    auto rt_a = runtime_in(w.la, "bench-a");
    auto rt_b = runtime_in(w.lb, "bench-b");
    pemu::Endpoint server = w.bind(*rt_b, 91, kServerPort, std::string("198.19.2.1"));
    pemu::Router router = pemu::Router::builder(server)
                              .accept(pemu::quic::alpn_bytes(kAlpn), std::make_shared<bench::endpoint::BulkSink>(kPiece))
                              .spawn(rt_b->handle());
    const auto via_relay = pemu_base::EndpointAddr(server.id()).with_relay_url(*w.url);
    const auto direct =
        pemu_base::EndpointAddr(server.id()).with_ip_addr(pemu_base::SocketAddr::v4_of({198, 18, 2, 2}, kServerPort));

    std::vector<double> handshake_ms, punch_ms, punched_mbs, plain_mbs;
    for (int round = 0; round < kRounds; ++round) {
      // A new dialling endpoint per round and case, so that none starts with the server's addresses known.
      pemu::Endpoint c = w.bind(*rt_a, static_cast<std::uint8_t>(100 + round), 0, std::string("198.19.1.1"));
      const Run p = rt_a->block_on(dial_and_bulk(c, via_relay, true));
      handshake_ms.push_back(p.handshake_ms);
      punch_ms.push_back(p.punch_ms);
      punched_mbs.push_back(p.mbs);
      rt_a->block_on(c.close());

      w.nat(false);
      pemu::Endpoint d = w.bind(*rt_a, static_cast<std::uint8_t>(120 + round), 0, std::nullopt);
      plain_mbs.push_back(rt_a->block_on(dial_and_bulk(d, direct, false)).mbs);
      rt_a->block_on(d.close());
      w.nat(true);
    }
    const double hs = median(handshake_ms), punch = median(punch_ms), punched = median(punched_mbs),
                 plain = median(plain_mbs);
    std::printf(
        "hole punching, %d rounds, medians: relay connection to a selected punched path %.1f ms, the QUIC "
        "handshake over the relay %.1f ms (%.2fx; goal <= 3x); QUIC bulk %llu MiB over the punched path %.1f MB/s, "
        "without the NAT rules %.1f MB/s (%.2fx; goal >= 0.9x)\n",
        kRounds, punch, hs, punch / hs, static_cast<unsigned long long>(kBulkBytes >> 20), punched, plain,
        punched / plain);
    std::fflush(stdout);
    bench::record("time from a relay connection to a selected punched path (NAT routers, namespaces)", "ms", punch,
                  "the QUIC handshake over the relay between the same hosts", hs, bench::Better::Lower);
    bench::record("QUIC bulk over a punched path (NAT routers, namespaces)", "MB/s", punched,
                  "the same between the same hosts without the NAT rules", plain);

    check(rt_b->block_on(router.shutdown()).has_value(), "router shutdown");
    rt_b->block_on(server.close());
    w.qad.reset();
    w.relay.reset();
    rt_a->shutdown();
    rt_b->shutdown();
  }
  bench::netns::remove_namespaces();
  return 0;
}
