// bench-deps: pemu bench_tls_peer
// QUIC handshakes on loopback (mutual Ed25519 raw keys, one after another, each on a fresh connection) against
// GnuTLS TLS 1.3 over fresh TCP connections with the same keys and cipher, in the same run: handshakes per
// second and median latency.
#include "pemu/quic/net/endpoint.hpp"

#include "base/async/runtime.hpp"
#include "report.hpp"
#include "tls_tcp_peer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace pemu::quic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHandshakes = 2000;
constexpr int kWarmup = 20;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "quic_handshake_bench: %s\n", what);
    std::abort();
  }
}

base::crypto::ed25519::Seed seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return base::crypto::ed25519::Seed(s);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- The QUIC half -------------------------------------------------------------------------------------------

struct QuicFigures {
  double per_second = 0;
  double median_us = 0;  // connect to the dialler's handshake confirmed (both sides authenticated)
};

std::unique_ptr<net::QuicEndpoint> bind(base::async::Runtime& rt, std::uint8_t key, std::vector<Bytes> alpns) {
  auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
  check(socket.has_value(), "udp socket");
  net::EndpointConfig config;
  config.key = seed(key);
  config.alpns = std::move(alpns);
  config.retry_threshold = 1 << 20;  // one handshake at a time: never under load
  auto ep = net::QuicEndpoint::start(rt.handle(), std::move(*socket), std::move(config));
  check(ep.has_value(), "endpoint");
  return std::move(*ep);
}

// Accepts every attempt and keeps each connection until the dialler closes it.
asio::awaitable<void> serve(net::QuicEndpoint& server, base::async::RuntimeHandle rt) {
  for (;;) {
    auto in = co_await server.accept();
    if (!in) co_return;
    auto c = in->accept();
    if (!c) continue;
    rt.spawn([](std::unique_ptr<net::QuicConnection> conn) -> asio::awaitable<void> {
      (void)co_await conn->handshake();
      (void)co_await conn->closed();
    }(std::move(*c)));
  }
}

asio::awaitable<QuicFigures> dial_all(net::QuicEndpoint& client, net::QuicEndpoint& server) {
  std::vector<double> us;
  Clock::time_point start;
  const std::vector<Bytes> alpns{alpn_bytes("bench/1")};
  for (int i = 0; i < kWarmup + kHandshakes; ++i) {
    if (i == kWarmup) start = Clock::now();
    const auto t0 = Clock::now();
    auto c = client.connect(server.local_addr(), server.id(), alpns);
    check(c.has_value(), "connect");
    auto done = co_await (*c)->handshake();
    check(done.has_value(), "handshake");
    if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    (*c)->close(0, {});
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  co_return QuicFigures{kHandshakes / wall, median(us)};
}

QuicFigures quic_handshakes() {
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 2});
  check(rt.has_value(), "run time");
  auto server = bind(**rt, 1, {alpn_bytes("bench/1")});
  auto client = bind(**rt, 2, {});
  auto serving = (*rt)->spawn(serve(*server, (*rt)->handle()));
  const QuicFigures f = (*rt)->block_on(dial_all(*client, *server));
  (*rt)->block_on(client->close(0, {}));
  (*rt)->block_on(server->close(0, {}));
  (void)(*rt)->block_on(serving.join());
  return f;
}

}  // namespace

int main() {
  const QuicFigures quic = quic_handshakes();
  const auto tls = bench::peers::tls_tcp_handshakes(kHandshakes);
  check(tls.has_value(), tls ? "" : tls.error().c_str());
  std::printf(
      "%d handshakes, one at a time: QUIC %.0f/s, median %.0f us (confirmed); TLS 1.3/TCP (%s) %.0f/s, "
      "median %.0f us (client done), %.0f us (server's first byte)\n",
      kHandshakes, quic.per_second, quic.median_us, tls->cipher.c_str(), tls->per_second, tls->median_us,
      tls->median_both_us);
  const std::string peer = "GnuTLS TLS 1.3/TCP, Ed25519 raw keys";
  bench::record("QUIC handshakes one at a time", "1/s", quic.per_second, peer, tls->per_second, bench::Better::Higher);
  // Both sides authenticated and the dialler knows it: QUIC's confirmation against the server's first byte.
  bench::record("QUIC handshake median latency, both authenticated", "us", quic.median_us, peer + ", first server byte",
                tls->median_both_us, bench::Better::Lower);
  bench::record("QUIC handshake median latency vs dialler done", "us", quic.median_us, peer + ", client done",
                tls->median_us, bench::Better::Lower);
  return 0;
}
