// bench-deps: pemu pemu_testing fixture_relay fixture_relay_qad
// The network report against three test relays on loopback (HTTPS latency resource and address-discovery
// service each), in the same run as its peers:
// 1. a full report (address discovery over IPv4, HTTPS probes, early stop) against the slowest of its probes run
//    alone, one after another (medians; goal: at most 1.5 times, since the probes run side by side and the run
//    stops once it has enough);
// 2. an incremental report that reuses the kept connection against the full report (medians; goal: at most 0.2
//    times).
#include "base/async/runtime.hpp"
#include "fixture_relay.hpp"
#include "pemu/net_report/client.hpp"
#include "pemu/quic/net/adapter.hpp"
#include "pemu/testing/static_dns.hpp"
#include "qad_server.hpp"
#include "report.hpp"
#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using bench::median;

using Steady = std::chrono::steady_clock;
using namespace pemu::net_report;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "net_report_bench: %s failed\n", what);
    std::exit(1);
  }
}

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

struct Relays {
  fixture_relay::RelayIdentity identity;
  std::vector<std::unique_ptr<fixture_relay::Server>> https;
  std::vector<std::unique_ptr<fixture_relay::QadServer>> qad;
  std::vector<pemu::relay::RelayConfig> configs;
};

}  // namespace

int main() {
  auto rt = base::async::Runtime::multi_thread(base::async::RuntimeOptions{.name = "bench", .worker_threads = 2});
  check(rt.has_value(), "run time");
  Relays r;
  auto id = fixture_relay::create_identity({"127.0.0.1"});
  check(id.has_value(), "test CA");
  r.identity = *id;
  for (int i = 0; i < 3; ++i) {
    auto h = fixture_relay::Server::start(fixture_relay::Options{.tls = r.identity});
    check(h.has_value(), "test relay");
    auto q = fixture_relay::QadServer::start({.identity = r.identity});
    check(q.has_value(), "address-discovery service");
    r.configs.push_back({*pemu_base::RelayUrl::parse("https://127.0.0.1:" + std::to_string((*h)->port()) + "/"),
                         pemu::relay::RelayQuicConfig{(*q)->port()},
                         {}});
    r.https.push_back(std::move(*h));
    r.qad.push_back(std::move(*q));
  }
  const auto trust = pemu_base::CaTlsConfig::only_roots({r.identity.ca.cert_der});
  auto dns = pemu::testing::static_dns(std::make_shared<pemu::testing::StaticDnsTable>());
  auto socket = pemu::quic::bind_udp(pemu::quic::ipv4_addr(127, 0, 0, 1, 0));
  check(socket.has_value(), "bind");
  pemu::quic::net::EndpointConfig config;
  config.key = base::crypto::ed25519::Seed(std::array<std::uint8_t, 32>{3});
  auto ep = pemu::quic::net::bind_endpoint((*rt)->handle(), std::move(*socket), std::move(config), {});
  check(ep.has_value(), "endpoint");
  const QuicClient quic_client(*ep, trust);
  const pemu::relay::RelayMap map(r.configs);

  constexpr int kRounds = 41;
  std::vector<double> full, incremental, slowest_alone;
  Client client((*rt)->handle(), base::async::steady_clock(), dns, map,
                Options{.tls_config = trust, .captive_portal_check = false}.with_quic_config(
                    QuicConfig{*ep, trust, true, false}),
                nullptr);
  for (int i = 0; i < kRounds; ++i) {
    auto t = Steady::now();
    const Report a = (*rt)->block_on(client.get_report(IfStateDetails{true, false}, true, {}));
    full.push_back(ms_since(t));
    check(a.udp_v4 && a.relay_latency.ipv4.size() >= 2, "full report");
    t = Steady::now();
    const Report b = (*rt)->block_on(client.get_report(IfStateDetails{true, false}, false, {}));
    incremental.push_back(ms_since(t));
    check(b.udp_v4, "incremental report");

    // Each probe of the full report alone: address discovery per relay, and the HTTPS measurement per relay.
    double slowest = 0;
    for (const auto& c : r.configs) {
      auto relay = std::make_shared<const pemu::relay::RelayConfig>(c);
      t = Steady::now();
      auto p = (*rt)->block_on(run_probe(false, relay, dns, quic_client, (*rt)->handle(), {}));
      slowest = std::max(slowest, ms_since(t));
      check(p.has_value(), "address-discovery probe");
      close_finished(p->conn.conn);
      t = Steady::now();
      auto h = (*rt)->block_on(run_https_probe(dns, c.url, std::nullopt, trust));
      slowest = std::max(slowest, ms_since(t));
      check(h.has_value(), "HTTPS probe");
    }
    slowest_alone.push_back(slowest);
  }
  const double full_ms = median(full), inc_ms = median(incremental), alone_ms = median(slowest_alone);
  bench::record("full network report, three relays (address discovery, HTTPS probes, early stop)", "ms", full_ms,
                "the slowest of its probes run alone", alone_ms, bench::Better::Lower);
  bench::record("incremental network report with the kept connection", "ms", inc_ms, "the full network report",
                full_ms, bench::Better::Lower);
  std::printf("full report %.2f ms vs slowest probe alone %.2f ms (%.2fx); incremental %.2f ms vs full (%.2fx)\n",
              full_ms, alone_ms, full_ms / alone_ms, inc_ms, inc_ms / full_ms);
  client.qad().conns.clear();
  (*ep).close(0, {});
  (*rt)->block_on((*ep).wait_idle());
  return 0;
}
