// bench-deps: pemu
// Closing a dialler with 50 open connections on loopback: the endpoint's close (every connection closed with 0 and
// drained, the socket actor, the remote-state actors and the receive tasks stopped, the socket closed) against the QUIC
// adapter's own close of an endpoint with 50 confirmed connections, in the same run: median time.
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/quic/net/endpoint.hpp"

#include "base/async/runtime.hpp"
#include "report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Connections the dialler has open when its close is timed, used by both halves so that their
// medians compare like with like.
constexpr int kConnections = 50;
constexpr int kRounds = 15;
// Rounds run ahead of the measured ones and thrown away: each half does 2 + 15 = 17 rounds and
// keeps 15 samples.
constexpr int kWarmup = 2;

// Aborts instead of returning an error, so a failed step can't end up as a sample in the medians.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "endpoint_close_bench: %s\n", what);
    std::abort();
  }
}

// Takes a copy, so sorting leaves the caller's samples in order. `v` must not be empty; with 15
// samples the result is element 7, the eighth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Key bytes for an endpoint, one value repeated 32 times. The raw server and client use 1 and 2,
// the endpoint pair 3 and 4, so the four identities differ.
std::array<std::uint8_t, 32> fill(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return s;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// ---- The adapter ------------------------------------------------------------------------------------------------

std::unique_ptr<pemu::quic::net::QuicEndpoint> raw_endpoint(base::async::Runtime& rt, std::uint8_t key,
                                                            std::vector<pemu::quic::Bytes> alpns) {
  using namespace pemu::quic;
  // Port 0 lets the system pick a free port; the dialler later reads the real one from
  // `local_addr()`.
  auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
  check(socket.has_value(), "udp socket");
  net::EndpointConfig config;
  config.key = base::crypto::ed25519::Seed(fill(key));
  config.alpns = std::move(alpns);
  config.retry_threshold = 1 << 20;
  auto ep = net::QuicEndpoint::start(rt.handle(), std::move(*socket), std::move(config));
  check(ep.has_value(), "endpoint");
  return std::move(*ep);
}

// One round: a fresh dialler with 50 confirmed connections to `server`; the time its close takes.
double raw_close(base::async::Runtime& rt, pemu::quic::net::QuicEndpoint& server) {
  using namespace pemu::quic;
  // A new dialler each round, since the round ends by closing it. It offers no ALPNs of its own
  // because it only dials.
  auto client = raw_endpoint(rt, 2, {});
  std::vector<std::unique_ptr<net::QuicConnection>> conns;
  rt.block_on([](net::QuicEndpoint& client, net::QuicEndpoint& server,
                 std::vector<std::unique_ptr<net::QuicConnection>>& conns) -> asio::awaitable<void> {
    const std::vector<Bytes> alpns{alpn_bytes("bench/1")};
    for (int i = 0; i < kConnections; ++i) {
      auto c = client.connect(server.local_addr(), server.id(), alpns);
      check(c.has_value(), "connect");
      // Each handshake is awaited before the next dial, so all 50 are confirmed before the clock
      // starts.
      check((co_await (*c)->handshake()).has_value(), "handshake");
      conns.push_back(std::move(*c));
    }
  }(*client, server, conns));
  // Only the close is timed. `conns` still holds every connection here, and freeing them and the
  // endpoint comes after `ms` is taken.
  const auto t0 = Clock::now();
  rt.block_on(client->close(0, {}));
  const double ms = ms_since(t0);
  conns.clear();
  client.reset();
  return ms;
}

double raw_closes(base::async::Runtime& rt) {
  using namespace pemu::quic;
  auto server = raw_endpoint(rt, 1, {alpn_bytes("bench/1")});
  // The server and runtime handle are passed as parameters, not captured: the lambda object dies
  // at the end of this statement while the coroutine runs on. The server itself is held by
  // reference, so it has to outlive the task.
  auto serving = rt.spawn([](net::QuicEndpoint& server, base::async::RuntimeHandle rt) -> asio::awaitable<void> {
    for (;;) {
      auto in = co_await server.accept();
      if (!in) co_return;
      auto c = in->accept();
      if (!c) continue;
      // One task per connection, which owns it until it closes, so that the loop is free to accept
      // the next dial.
      rt.spawn([](std::unique_ptr<net::QuicConnection> conn) -> asio::awaitable<void> {
        (void)co_await conn->handshake();
        (void)co_await conn->closed();
      }(std::move(*c)));
    }
  }(*server, rt.handle()));
  std::vector<double> ms;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    const double m = raw_close(rt, *server);
    // Rounds 0 and 1 are dropped, rounds 2 to 16 kept.
    if (i >= kWarmup) ms.push_back(m);
  }
  // Close comes before the join: the accept loop returns only when `accept()` yields nothing, and
  // the join waits for that. Both happen before `server` is destroyed.
  rt.block_on(server->close(0, {}));
  (void)rt.block_on(serving.join());
  return median(ms);
}

// ---- The endpoint ------------------------------------------------------------------------------------------------

// Holds each connection open until the dialler closes it.
class Hold final : public pemu::ProtocolHandler {
 public:
  std::string debug() const override { return "Hold"; }
  // `conn` is a by-value parameter, so it lives in the coroutine frame and is held for as long as
  // the wait lasts.
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(pemu::Connection conn) const override {
    (void)co_await conn.closed();
    co_return std::expected<void, pemu::AcceptError>{};
  }
};

pemu::Endpoint bind_endpoint(base::async::Runtime& rt, std::uint8_t key) {
  auto b = pemu::Builder::empty()
               .clear_ip_transports()
               .secret_key(pemu_base::SecretKey::from_bytes(fill(key)))
               .bind_addr("127.0.0.1:0");
  check(b.has_value(), "builder");
  auto ep = pemu::Minimal{}.apply(std::move(*b)).bind(rt.handle());
  check(ep.has_value(), "bind");
  return std::move(*ep);
}

double endpoint_close(base::async::Runtime& rt, const pemu_base::EndpointAddr& to) {
  pemu::Endpoint client = bind_endpoint(rt, 4);
  std::vector<pemu::Connection> conns;
  rt.block_on([](pemu::Endpoint client, pemu_base::EndpointAddr to,
                 std::vector<pemu::Connection>& conns) -> asio::awaitable<void> {
    for (int i = 0; i < kConnections; ++i) {
      auto op = client.connect(to, pemu::quic::alpn_bytes("bench/1"));
      auto c = co_await std::move(op);
      check(c.has_value(), "connect");
      conns.push_back(std::move(*c));
    }
  }(client, to, conns));
  // Same window as in `raw_close`: 50 connections established and still held, cleared only after
  // the time is taken.
  const auto t0 = Clock::now();
  rt.block_on(client.close());
  const double ms = ms_since(t0);
  conns.clear();
  return ms;
}

double endpoint_closes(base::async::Runtime& rt) {
  pemu::Endpoint server = bind_endpoint(rt, 3);
  pemu::Router router = pemu::Router::builder(server)
                            .accept(pemu::quic::alpn_bytes("bench/1"), std::make_shared<Hold>())
                            .spawn(rt.handle());
  std::vector<double> ms;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    const double m = endpoint_close(rt, server.addr());
    if (i >= kWarmup) ms.push_back(m);
  }
  check(rt.block_on(router.shutdown()).has_value(), "router shutdown");
  return median(ms);
}

}  // namespace

int main() {
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 2});
  check(rt.has_value(), "run time");
  // The halves run one after the other on the same two-worker runtime; the raw server is closed
  // and its accept task joined before the endpoint half binds.
  const double raw = raw_closes(**rt);
  const double ours = endpoint_closes(**rt);
  // The ratio is endpoint over adapter: 3 ms against 2 ms would print 1.50x, and a value below 1
  // means the endpoint closed faster.
  std::printf(
      "close with %d open connections, %d rounds: endpoint close median %.2f ms; QUIC adapter close median "
      "%.2f ms (%.2fx)\n",
      kConnections, kRounds, ours, raw, ours / raw);
  bench::record("endpoint close with 50 open connections, median", "ms", ours, "QUIC adapter close of 50 connections",
                raw, bench::Better::Lower);
  return 0;
}
