// bench-deps: pemu fixture_relay bench_relay_clients bench_quic_stream bench_endpoint_bulk
// Two endpoints on loopback that reach each other through the test relay (TLS), in the same run:
// - QUIC bulk, 256 MiB on one stream from one endpoint to the other over the relay, against the relay
//   connection's own capacity: the same bytes as 1,200-byte datagram frames between two bare relay clients through
//   the same relay (payload MB/s; goal: at least 0.5 times);
// - stream round trips, 1 KiB each way on one stream, over the relay against direct UDP between two endpoints built
//   the same way (p50 and p99 in microseconds; goal: at most 5 times).
// The endpoints run without hole punching, which would move the relay's measures onto a direct path at once.
// The relay's counters show which path each measure took and whether it dropped frames at a full receiver queue;
// the round trips' wider spread and the bare relay clients' round trip are printed beside the table's rows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "endpoint_bulk.hpp"
#include "fixture_relay.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_relay/client/builder.hpp"
#include "pemu_relay/relay_map.hpp"
#include "quic_one_stream.hpp"
#include "relay_clients.hpp"
#include "report.hpp"

namespace rc = pemu::relay::client;
using Clock = std::chrono::steady_clock;
using bench::quic::check;

namespace {

constexpr std::uint64_t kBulkBytes = 256ull << 20;
constexpr std::size_t kDatagram = 1200;
// The bare clients send frames as the endpoint's relay path does: batches of QUIC-sized datagrams, flushed in
// runs of up to 20 frames, a bounded number on the way.
constexpr std::size_t kClientSegments = 10;
constexpr int kClientRun = 20;
constexpr int kClientWindow = 64;
constexpr std::size_t kPiece = 64 * 1024;
constexpr int kRoundTrips = 2000;
constexpr int kWarmupTrips = 50;
constexpr std::size_t kPing = 1024;
constexpr std::string_view kBulkAlpn = "bench/relay-bulk";
constexpr std::string_view kPingAlpn = "bench/relay-ping";

std::array<std::uint8_t, 32> fill(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return s;
}

// Sends back every kPing bytes it reads, until the stream ends.
class Echo final : public pemu::ProtocolHandler {
 public:
  std::string debug() const override { return "Echo"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(pemu::Connection conn) const override {
    auto s = co_await conn.accept_bi();
    if (s) {
      std::vector<std::uint8_t> buf(kPing);
      for (;;) {
        auto r = co_await s->recv.read_exact(buf);
        if (!r) break;
        auto w = co_await s->send.write_all(buf);
        if (!w) break;
      }
      (void)s->send.finish();
      (void)co_await conn.closed();
    }
    co_return std::expected<void, pemu::AcceptError>{};
  }
};

struct Setup {
  fixture_relay::RelayIdentity identity = fixture_relay::create_identity({"127.0.0.1"}).value();
  std::unique_ptr<fixture_relay::Server> relay;
  std::optional<pemu_base::RelayUrl> url;

  std::uint64_t forwarded() const { return relay->counters().datagrams_forwarded; }
  std::uint64_t dropped() const { return relay->counters().datagrams_dropped; }

  // A bare relay client's builder with key `n`.
  std::shared_ptr<rc::ClientBuilder> client(std::uint8_t n, const pemu_dns::DnsResolver& resolver) const {
    auto b =
        std::make_shared<rc::ClientBuilder>(*url, pemu::relay::handshake::SigningKey::from_seed(fill(n)), resolver);
    b->tls_client_config(rc::TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({identity.ca.cert_der})).value());
    return b;
  }

  // An endpoint on 127.0.0.1 with the relay as its home relay. Hole punching is off: two endpoints on one host
  // would punch a direct path at once and move the relay's measures off the relay.
  pemu::Endpoint endpoint(base::async::Runtime& rt, std::uint8_t key) const {
    auto b = pemu::Builder::empty()
                 .clear_ip_transports()
                 .secret_key(pemu_base::SecretKey::from_bytes(fill(key)))
                 .bind_addr("127.0.0.1:0");
    check(b.has_value(), "builder");
    pemu::quic::TransportSettings transport;
    transport.nat_traversal = false;
    auto ep = pemu::Minimal{}
                  .apply(std::move(*b))
                  .relay_mode(pemu::RelayMode::custom(
                      pemu::relay::RelayMap({pemu::relay::RelayConfig{*url, std::nullopt, std::nullopt}})))
                  .ca_tls_config(pemu_base::CaTlsConfig::only_roots({identity.ca.cert_der}))
                  .transport_config(transport)
                  .bind(rt.handle());
    check(ep.has_value(), "bind");
    ep->relay_network_change(*url);
    for (int i = 0; i < 30'000; ++i) {
      if (ep->addr().relay_urls() == std::vector<pemu_base::RelayUrl>{*url}) return std::move(*ep);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    check(false, "home relay");
    return std::move(*ep);
  }
};

asio::awaitable<pemu::Connection> dial(pemu::Endpoint from, pemu_base::EndpointAddr to, std::string_view alpn) {
  auto op = from.connect(std::move(to), pemu::quic::alpn_bytes(alpn));
  auto c = co_await std::move(op);
  check(c.has_value(), "connect");
  co_return std::move(*c);
}

// MB/s of stream payload: kBulkBytes on one stream, until the receiver has read it all.
asio::awaitable<double> bulk(pemu::Endpoint from, pemu_base::EndpointAddr to) {
  auto c = co_await dial(from, std::move(to), kBulkAlpn);
  const auto mbs = co_await bench::endpoint::send_bulk(c, kBulkBytes, kPiece);
  check(mbs.has_value(), mbs ? "" : mbs.error());
  c.close(0, {});
  co_return *mbs;
}

// Microseconds of each 1 KiB round trip on one stream (after a warm-up).
asio::awaitable<std::vector<double>> round_trips(pemu::Endpoint from, pemu_base::EndpointAddr to) {
  auto c = co_await dial(from, std::move(to), kPingAlpn);
  auto s = co_await c.open_bi();
  check(s.has_value(), "open");
  std::vector<std::uint8_t> buf(kPing, 0x5a);
  std::vector<double> out;
  for (int i = 0; i < kWarmupTrips + kRoundTrips; ++i) {
    const auto t0 = Clock::now();
    auto w = co_await s->send.write_all(buf);
    check(w.has_value(), "ping write");
    auto r = co_await s->recv.read_exact(buf);
    check(r.has_value(), "ping read");
    if (i >= kWarmupTrips) out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (void)s->send.finish();
  c.close(0, {});
  co_return out;
}

}  // namespace

int main() {
  auto rt = base::async::Runtime::multi_thread({.name = "bench-rt", .worker_threads = 4}).value();
  Setup s;
  fixture_relay::Options o;
  o.tls = s.identity;
  s.relay = fixture_relay::Server::start(o).value();
  s.url = pemu_base::RelayUrl::parse(s.relay->relay_url("127.0.0.1")).value();

  // The peer: the relay connection's own capacity, the same bytes as datagram frames between two bare clients.
  const auto resolver = pemu_dns::DnsResolver::builder().use_system_config(false).fallback_mode(std::nullopt).build();
  const std::size_t frame_bytes = kDatagram * kClientSegments;
  const int frames = static_cast<int>((kBulkBytes + frame_bytes - 1) / frame_bytes);
  const double clients_mbs = rt->block_on(bench::relay::clients_bulk(
      s.client(71, resolver), s.client(72, resolver), frames, kDatagram, kClientWindow, kClientSegments, kClientRun));

  pemu::Endpoint a = s.endpoint(*rt, 81);
  pemu::Endpoint b = s.endpoint(*rt, 82);
  pemu::Router router =
      pemu::Router::builder(a)
          .accept(pemu::quic::alpn_bytes(kBulkAlpn), std::make_shared<bench::endpoint::BulkSink>(kPiece))
          .accept(pemu::quic::alpn_bytes(kPingAlpn), std::make_shared<Echo>())
          .spawn(rt->handle());
  // A as a ticket names it by its relay URL alone.
  const auto via_relay = pemu_base::EndpointAddr(a.id()).with_relay_url(*s.url);

  const auto f0 = s.forwarded();
  const auto d0 = s.dropped();
  const double relay_mbs = rt->block_on(bulk(b, via_relay));
  const auto f1 = s.forwarded();
  const auto d1 = s.dropped();
  const auto relay_rtt = rt->block_on(round_trips(b, via_relay));
  const auto f2 = s.forwarded();
  // The direct round trips between a second pair built alike, C named by its direct address alone: A and B know each
  // other's relay URL by now, and without hole punching a connection stays on the path its handshake took, which
  // may be the relay's.
  pemu::Endpoint c = s.endpoint(*rt, 83);
  pemu::Endpoint d = s.endpoint(*rt, 84);
  pemu::Router direct_router =
      pemu::Router::builder(c).accept(pemu::quic::alpn_bytes(kPingAlpn), std::make_shared<Echo>()).spawn(rt->handle());
  const auto direct_ips = c.addr().ip_addrs();
  check(!direct_ips.empty(), "a direct address");
  const auto via_udp = pemu_base::EndpointAddr(c.id()).with_ip_addr(direct_ips.front());
  const auto udp_rtt = rt->block_on(round_trips(d, via_udp));
  const auto f3 = s.forwarded();
  std::printf(
      "relay frames forwarded: bulk %llu (dropped at the receiver's full queue: %llu), relay round trips %llu, "
      "direct round trips %llu\n",
      static_cast<unsigned long long>(f1 - f0), static_cast<unsigned long long>(d1 - d0),
      static_cast<unsigned long long>(f2 - f1), static_cast<unsigned long long>(f3 - f2));
  std::fflush(stdout);
  // Each measure took the path it names (a relay frame may carry several QUIC packets, never part of one).
  check(f1 - f0 >= kBulkBytes / kDatagram / 20, "the bulk went through the relay");
  check(f2 - f1 >= 2 * kRoundTrips, "the relay round trips went through the relay");
  check(f3 - f2 < kRoundTrips / 10, "the direct round trips stayed off the relay");

  using bench::relay::percentile;
  const double r50 = percentile(relay_rtt, 0.5), r99 = percentile(relay_rtt, 0.99);
  const double u50 = percentile(udp_rtt, 0.5), u99 = percentile(udp_rtt, 0.99);
  std::printf(
      "endpoint QUIC bulk over the relay: %.1f MB/s; bare relay clients %.1f MB/s (%.2fx; goal >= 0.5x); "
      "relay frames forwarded: %llu\n",
      relay_mbs, clients_mbs, relay_mbs / clients_mbs, static_cast<unsigned long long>(f1 - f0));
  const auto clients_rtt =
      rt->block_on(bench::relay::clients_rtt(s.client(73, resolver), s.client(74, resolver), kRoundTrips, kPing));
  std::printf(
      "1 KiB round trip p50/p90/p99/p99.9 us: relay %.0f/%.0f/%.0f/%.0f, direct UDP %.0f/%.0f/%.0f/%.0f, "
      "bare relay clients (datagram frames) %.0f/%.0f/%.0f/%.0f\n",
      r50, percentile(relay_rtt, 0.9), r99, percentile(relay_rtt, 0.999), u50, percentile(udp_rtt, 0.9), u99,
      percentile(udp_rtt, 0.999), percentile(clients_rtt, 0.5), percentile(clients_rtt, 0.9),
      percentile(clients_rtt, 0.99), percentile(clients_rtt, 0.999));
  std::printf(
      "endpoint 1 KiB stream round trip p50: relay %.0f us, direct UDP %.0f us (%.2fx); p99: relay %.0f us, "
      "direct UDP %.0f us (%.2fx; goal <= 5x)\n",
      r50, u50, r50 / u50, r99, u99, r99 / u99);
  bench::record("endpoint QUIC bulk over the relay", "MB/s", relay_mbs, "bare relay clients, same relay", clients_mbs);
  bench::record("endpoint 1 KiB stream round trip over the relay p50", "us", r50, "direct UDP, endpoints built alike",
                u50, bench::Better::Lower);
  bench::record("endpoint 1 KiB stream round trip over the relay p99", "us", r99, "direct UDP, endpoints built alike",
                u99, bench::Better::Lower);

  check(rt->block_on(direct_router.shutdown()).has_value(), "router shutdown");
  check(rt->block_on(router.shutdown()).has_value(), "router shutdown");
  rt->block_on(d.close());
  rt->block_on(b.close());
  rt->shutdown();
  return 0;
}
