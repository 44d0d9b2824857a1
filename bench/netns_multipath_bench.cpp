// bench-deps: pemu fixture_relay bench_tls_peer bench_netns bench_endpoint_bulk
// Bulk transfer between two network namespaces of the bench's own on one veth link (IPv4), the test relay in the
// accepting one, in the same run: 256 MiB on one QUIC stream
// - over the selected direct path of a connection that also has a relay path open as backup,
// - over a connection with the direct path only (the reference),
// - over the relay alone (UDP between the namespaces dropped),
// and GnuTLS TLS 1.3 over TCP between the same two namespaces. Every figure is set against the direct-only
// connection's (goal for the backup case: at least 0.9x). Each case runs kRounds times, interleaved; medians.
// Needs root (namespaces, a veth link, nft); says so and records nothing without it.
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
#include "report.hpp"
#include "run.hpp"
#include "tls_tcp_peer.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kBulkBytes = 256ull << 20;
constexpr std::size_t kPiece = 64 * 1024;
constexpr int kRounds = 3;
constexpr std::string_view kAlpn = "bench/mp-bulk";
constexpr const char* kClientIp = "198.18.53.1";
constexpr const char* kServerIp = "198.18.53.2";
constexpr std::uint16_t kServerPort = 7411;

std::string g_ns_a, g_ns_b;

using bench::median;
using bench::netns::check;
using bench::netns::in_ns;
using bench::netns::runtime_in;
using bench::netns::sh;

pemu::Endpoint bind(base::async::Runtime& rt, std::uint8_t key, std::uint16_t port, const pemu_base::RelayUrl* url) {
  auto ep = rt.block_on([](base::async::RuntimeHandle h, std::uint8_t key, std::uint16_t port,
                           const pemu_base::RelayUrl* url) -> asio::awaitable<std::optional<pemu::Endpoint>> {
    auto b = pemu::Builder::empty()
                 .clear_ip_transports()
                 .secret_key(pemu_base::SecretKey::from_bytes(bench::netns::seed(key)))
                 .bind_addr("0.0.0.0:" + std::to_string(port));
    if (!b) co_return std::nullopt;
    auto bld = pemu::Minimal{}.apply(std::move(*b)).network_reports(false);
    if (url)
      bld = std::move(bld)
                .relay_mode(pemu::RelayMode::custom(
                    pemu::relay::RelayMap({pemu::relay::RelayConfig{*url, std::nullopt, std::nullopt}})))
                .relay_allow_plaintext_for_tests(true);
    auto ep = std::move(bld).bind(h);
    if (!ep) co_return std::nullopt;
    co_return std::move(*ep);
  }(rt.handle(), key, port, url));
  check(ep.has_value(), "bind");
  if (url) {
    ep->relay_network_change(*url);
    for (int i = 0;; ++i) {
      const auto urls = ep->addr().relay_urls();
      if (std::find(urls.begin(), urls.end(), *url) != urls.end()) break;
      check(i < 30'000, "home relay");
      std::this_thread::sleep_for(1ms);
    }
  }
  return std::move(*ep);
}

// The paths of a connection: whether a relay path is open beside a selected direct one.
bool relay_backup_open(const pemu::Connection& c) {
  if (!c.paths()) return false;
  const auto s = c.paths()->snapshot();
  bool relay = false, direct_selected = false;
  for (const auto& p : s.paths) {
    if (p.remote.relay()) relay = true;
    if (p.remote.ip() && s.selected == p.id) direct_selected = true;
  }
  return relay && direct_selected;
}

struct Run {
  double mbs = 0;
  bool backup_open = false;
};

// MB/s of stream payload: kBulkBytes on one stream, until the receiver has read it all. With `want_backup`, waits
// (bounded) for the relay path to be open beside the selected direct path first.
asio::awaitable<Run> bulk(pemu::Endpoint from, pemu_base::EndpointAddr to, bool want_backup) {
  auto op = from.connect(std::move(to), pemu::quic::alpn_bytes(kAlpn));
  auto c = co_await std::move(op);
  check(c.has_value(), "connect");
  Run run;
  if (want_backup) {
    const auto until = Clock::now() + 10s;
    while (!(run.backup_open = relay_backup_open(*c)) && Clock::now() < until) {
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  const auto mbs = co_await bench::endpoint::send_bulk(*c, kBulkBytes, kPiece);
  check(mbs.has_value(), mbs ? "" : mbs.error());
  run.mbs = *mbs;
  if (want_backup) run.backup_open = run.backup_open && relay_backup_open(*c);
  c->close(0, {});
  co_return run;
}

}  // namespace

int main() {
  bench::netns::set_name("netns_multipath_bench");
  if (const std::string why = bench::netns::unavailable(); !why.empty()) {
    std::printf("netns_multipath_bench: skipped, %s\n", why.c_str());
    return 0;
  }
  const std::string pid = std::to_string(::getpid());
  g_ns_a = "dcmpbench-" + pid + "-a";
  g_ns_b = "dcmpbench-" + pid + "-b";
  const std::string ia = "dcmpb" + std::to_string(::getpid() % 10000) + "a";
  const std::string ib = "dcmpb" + std::to_string(::getpid() % 10000) + "b";
  std::atexit(bench::netns::remove_namespaces);
  check(bench::netns::add_namespace(g_ns_a) && bench::netns::add_namespace(g_ns_b), "namespaces");
  const std::string in_a = bench::netns::in(g_ns_a), in_b = bench::netns::in(g_ns_b);
  check(sh(in_a + "ip link add " + ia + " type veth peer name " + ib + " netns " + g_ns_b), "veth");
  check(sh(in_a + "ip addr add " + kClientIp + "/24 dev " + ia) &&
            sh(in_b + "ip addr add " + kServerIp + "/24 dev " + ib),
        "addresses");
  check(sh(in_a + "ip link set " + ia + " up") && sh(in_b + "ip link set " + ib + " up"), "links up");

  {
    auto rt_a = runtime_in(g_ns_a, "bench-a");
    auto rt_b = runtime_in(g_ns_b, "bench-b");
    std::unique_ptr<fixture_relay::Server> relay;
    in_ns(g_ns_b, [&] {
      fixture_relay::Options o;
      o.listen_ip = kServerIp;
      auto s = fixture_relay::Server::start(o);
      if (s) relay = std::move(*s);
    });
    check(relay != nullptr, "relay");
    const auto url = pemu_base::RelayUrl::parse(relay->relay_url(kServerIp)).value();

    pemu::Endpoint server = bind(*rt_b, 81, kServerPort, &url);
    pemu::Router router = pemu::Router::builder(server)
                              .accept(pemu::quic::alpn_bytes(kAlpn), std::make_shared<bench::endpoint::BulkSink>(kPiece))
                              .spawn(rt_b->handle());
    // One dialling endpoint per case, so that no case learns another's addresses for the server.
    pemu::Endpoint direct_only = bind(*rt_a, 82, 0, nullptr);
    pemu::Endpoint with_backup = bind(*rt_a, 83, 0, &url);
    pemu::Endpoint relay_only = bind(*rt_a, 84, 0, &url);
    const auto server_v4 = pemu_base::SocketAddr::v4_of({198, 18, 53, 2}, kServerPort);
    const auto via_direct = pemu_base::EndpointAddr(server.id()).with_ip_addr(server_v4);
    const auto via_both = pemu_base::EndpointAddr(server.id()).with_ip_addr(server_v4).with_relay_url(url);
    const auto via_relay = pemu_base::EndpointAddr(server.id()).with_relay_url(url);
    // UDP between the namespaces dropped on a's link for the relay-only case (the relay is TCP).
    const std::string rules = "/tmp/dcmpbench-" + pid + ".nft";
    {
      FILE* f = std::fopen(rules.c_str(), "w");
      check(f != nullptr, "nft rules file");
      std::fprintf(f,
                   "table inet dcmpbench {\n"
                   "  chain input { type filter hook input priority 0; iifname \"%s\" meta l4proto udp drop; }\n"
                   "  chain output { type filter hook output priority 0; oifname \"%s\" meta l4proto udp drop; }\n"
                   "}\n",
                   ia.c_str(), ia.c_str());
      std::fclose(f);
    }
    const std::string drop_udp = in_a + "nft -f " + rules;
    const std::string allow_udp = in_a + "nft delete table inet dcmpbench";

    std::vector<double> direct_mbs, backup_mbs, relay_mbs, tls_mbs;
    int backup_open = 0;
    std::uint64_t relay_frames_backup = 0, relay_frames_relay = 0;
    std::string cipher;
    for (int round = 0; round < kRounds; ++round) {
      direct_mbs.push_back(rt_a->block_on(bulk(direct_only, via_direct, false)).mbs);

      const auto f0 = relay->counters().datagrams_forwarded;
      const Run b = rt_a->block_on(bulk(with_backup, via_both, true));
      relay_frames_backup += relay->counters().datagrams_forwarded - f0;
      backup_mbs.push_back(b.mbs);
      backup_open += b.backup_open ? 1 : 0;

      check(sh(drop_udp), "nft drop of UDP between the namespaces");
      const auto f1 = relay->counters().datagrams_forwarded;
      relay_mbs.push_back(rt_a->block_on(bulk(relay_only, via_relay, false)).mbs);
      relay_frames_relay += relay->counters().datagrams_forwarded - f1;
      check(sh(allow_udp), "nft table removed");

      auto tls = bench::peers::tls_tcp_throughput_between(kBulkBytes, {g_ns_b, g_ns_a, kServerIp});
      check(tls.has_value(), tls ? "" : tls.error());
      tls_mbs.push_back(tls->mb_per_s);
      cipher = tls->cipher;
    }
    // The relay-only case took the relay for all of its bytes (a frame carries one datagram or a batch of them).
    check(relay_frames_relay >= kRounds * (kBulkBytes / 1200 / 64), "the relay-only transfer went through the relay");

    const double direct = median(direct_mbs), backup = median(backup_mbs), via_relay_mbs = median(relay_mbs),
                 tls = median(tls_mbs);
    std::printf(
        "QUIC bulk %llu MiB x %d, medians: direct only %.1f MB/s; direct with a relay backup open %.1f MB/s "
        "(%.2fx; goal >= 0.9x; backup open in %d of %d runs, relay frames during them %llu); relay alone "
        "%.1f MB/s (%.2fx); TLS 1.3 over TCP %.1f MB/s (%.2fx, %s)\n",
        static_cast<unsigned long long>(kBulkBytes >> 20), kRounds, direct, backup, backup / direct, backup_open,
        kRounds, static_cast<unsigned long long>(relay_frames_backup), via_relay_mbs, via_relay_mbs / direct, tls,
        tls / direct, cipher.c_str());
    if (backup_open < kRounds)
      std::printf(
          "note: the relay path was not open beside the direct one in every run: that figure is not what it "
          "names\n");
    std::fflush(stdout);
    bench::record("QUIC bulk between namespaces, direct path selected with a relay backup open", "MB/s", backup,
                  "the same with the direct path only", direct);
    bench::record("QUIC bulk between namespaces over the relay alone", "MB/s", via_relay_mbs,
                  "the direct path only, same endpoints", direct);
    bench::record("QUIC bulk between namespaces on the direct path only", "MB/s", direct,
                  "GnuTLS TLS 1.3 over TCP between the same namespaces", tls);

    check(rt_b->block_on(router.shutdown()).has_value(), "router shutdown");
    rt_a->block_on(direct_only.close());
    rt_a->block_on(with_backup.close());
    rt_a->block_on(relay_only.close());
    rt_b->block_on(server.close());
    relay.reset();
    rt_a->shutdown();
    rt_b->shutdown();
  }
  bench::netns::remove_namespaces();
  std::remove(("/tmp/dcmpbench-" + pid + ".nft").c_str());
  return 0;
}
