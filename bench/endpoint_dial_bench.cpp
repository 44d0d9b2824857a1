// bench-deps: pemu
// Dial to first byte through the endpoint on loopback (connect: checks, resolve, handshake, registration, hooks;
// then one byte out on a new stream and back from the router's handler) against the raw QUIC adapter's handshake
// (connect to the dialler's handshake confirmed), in the same run, the halves taking turns: median latency. A third
// half dials to the first byte through the same adapter with no endpoint around it, since QUIC's first round trip
// on a new connection costs the adapter itself about 200 us here, which the handshake alone does not show. Further
// dials, taken step by step through the endpoint's public calls, show where the time goes.
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/quic/net/adapter.hpp"
#include "pemu/quic/net/endpoint.hpp"
#include "pemu/quic/udp/udp_socket.hpp"

#include "base/async/runtime.hpp"
#include "report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDials = 1000;
constexpr int kWarmup = 20;
constexpr int kSampled = 200;  // further dials timed step by step
constexpr int kBlock = 50;     // dials of one half before the other's turn

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "endpoint_dial_bench: %s\n", what);
    std::abort();
  }
}

double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::array<std::uint8_t, 32> fill(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return s;
}

// ---- Raw adapter ----------------------------------------------------------------------------------------------

// Dial times of one half, in microseconds.
struct Times {
  std::vector<double> total, first, second;
};

// One byte out on `s` and back from the peer's handler.
asio::awaitable<void> byte_out_and_back(pemu::quic::BiStream& s) {
  std::uint8_t b = 7;
  check((co_await s.send.write_all(std::span(&b, 1))).has_value(), "write");
  check((co_await s.recv.read_exact(std::span(&b, 1))).has_value(), "read");
}

// Two raw QUIC endpoints on loopback: the client dials, the server completes each handshake.
struct RawPair {
  std::unique_ptr<pemu::quic::net::QuicEndpoint> server, client;
  base::async::JoinHandle<> serving;
};

RawPair raw_pair(base::async::Runtime& rt) {
  using namespace pemu::quic;
  auto bind = [&](std::uint8_t key, std::vector<Bytes> alpns) {
    auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
    check(socket.has_value(), "udp socket");
    net::EndpointConfig config;
    config.key = base::crypto::ed25519::Seed(fill(key));
    config.alpns = std::move(alpns);
    config.retry_threshold = 1 << 20;
    auto ep = net::QuicEndpoint::start(rt.handle(), std::move(*socket), std::move(config));
    check(ep.has_value(), "endpoint");
    return std::move(*ep);
  };
  RawPair p;
  p.server = bind(1, {alpn_bytes("bench/1")});
  p.client = bind(2, {});
  p.serving = rt.spawn([](net::QuicEndpoint& server, base::async::RuntimeHandle rt) -> asio::awaitable<void> {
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
  }(*p.server, rt.handle()));
  return p;
}

// `n` dials to handshake confirmed; `first` is the connect call (the connection made, its first flight written),
// `second` from there to confirmed.
asio::awaitable<void> raw_dials(pemu::quic::net::QuicEndpoint& client, pemu::quic::net::QuicEndpoint& server, int n,
                                Times* into) {
  using namespace pemu::quic;
  const std::vector<Bytes> alpns{alpn_bytes("bench/1")};
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto c = client.connect(server.local_addr(), server.id(), alpns);
    const auto t1 = Clock::now();
    check(c.has_value(), "connect");
    auto done = co_await (*c)->handshake();
    check(done.has_value(), "handshake");
    const auto t2 = Clock::now();
    if (into) {
      into->total.push_back(us_between(t0, t2));
      into->first.push_back(us_between(t0, t1));
      into->second.push_back(us_between(t1, t2));
    }
    (*c)->close(0, {});
  }
}

// The same adapter behind the transport interface the endpoint uses (streams), over a plain UDP socket: dial,
// handshake and one byte out on a new stream and back, so that QUIC's own first round trip on a new connection
// is measured without the endpoint.
struct AdapterPair {
  pemu::quic::Endpoint server, client;
  base::async::JoinHandle<> serving;
};

asio::awaitable<void> adapter_echo_once(pemu::quic::Incoming in) {
  auto accepting = std::move(in).accept();
  if (!accepting) co_return;
  auto conn = co_await std::move(*accepting).established();
  if (!conn) co_return;
  auto s = co_await conn->accept_bi();
  if (s) {
    std::uint8_t b = 0;
    if (co_await s->recv.read_exact(std::span(&b, 1))) (void)co_await s->send.write_all(std::span(&b, 1));
    (void)s->send.finish();
    (void)co_await conn->closed();
  }
}

AdapterPair adapter_pair(base::async::Runtime& rt) {
  using namespace pemu::quic;
  auto bind = [&](std::uint8_t key, std::vector<Bytes> alpns, std::optional<std::pair<RemoteId, SocketAddr>> known) {
    auto socket = open_udp(ipv4_addr(127, 0, 0, 1, 0));
    check(socket.has_value(), "udp socket");
    const SocketAddr addr = (*socket)->local_addr();
    net::EndpointConfig config;
    config.key = base::crypto::ed25519::Seed(fill(key));
    config.alpns = std::move(alpns);
    auto ep = net::bind_endpoint(rt.handle(), std::move(*socket), std::move(config),
                                 [known](const RemoteId& id) -> std::optional<SocketAddr> {
                                   if (known && known->first == id) return known->second;
                                   return std::nullopt;
                                 });
    check(ep.has_value(), "adapter endpoint");
    return std::pair{std::move(*ep), addr};
  };
  auto [server, server_addr] = bind(5, {alpn_bytes("bench/1")}, std::nullopt);
  Endpoint client = bind(6, {}, std::pair{server.id(), server_addr}).first;
  base::async::JoinHandle<> serving =
      rt.spawn([](Endpoint server, base::async::RuntimeHandle rt) -> asio::awaitable<void> {
        while (auto in = co_await server.accept()) rt.spawn(adapter_echo_once(std::move(*in)));
      }(server, rt.handle()));
  return AdapterPair{std::move(server), std::move(client), std::move(serving)};
}

asio::awaitable<void> adapter_dials(pemu::quic::Endpoint client, pemu::quic::RemoteId to, int n, Times* into) {
  using namespace pemu::quic;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto connecting = client.connect(to, {alpn_bytes("bench/1")});
    check(connecting.has_value(), "adapter connect");
    auto c = co_await std::move(*connecting).established();
    check(c.has_value(), "adapter handshake");
    const auto t1 = Clock::now();
    auto s = co_await c->open_bi();
    check(s.has_value(), "adapter open");
    co_await byte_out_and_back(*s);
    const auto t2 = Clock::now();
    if (into) {
      into->total.push_back(us_between(t0, t2));
      into->first.push_back(us_between(t0, t1));
      into->second.push_back(us_between(t1, t2));
    }
    c->close(0, {});
  }
}

// ---- The endpoint --------------------------------------------------------------------------------------------

class FirstByte final : public pemu::ProtocolHandler {
 public:
  std::string debug() const override { return "FirstByte"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(pemu::Connection conn) const override {
    auto s = co_await conn.accept_bi();
    if (s) {
      std::uint8_t b = 0;
      if (co_await s->recv.read_exact(std::span(&b, 1))) (void)co_await s->send.write_all(std::span(&b, 1));
      (void)s->send.finish();
      (void)co_await conn.closed();
    }
    co_return std::expected<void, pemu::AcceptError>{};
  }
};

pemu::Endpoint bind_endpoint(base::async::Runtime& rt, std::uint8_t key) {
  auto b = pemu::Builder::empty().clear_ip_transports().secret_key(pemu_base::SecretKey::from_bytes(fill(key)))
               .bind_addr("127.0.0.1:0");
  check(b.has_value(), "builder");
  auto ep = pemu::Minimal{}.apply(std::move(*b)).bind(rt.handle());
  check(ep.has_value(), "bind");
  return std::move(*ep);
}

// `n` dials to the first byte back: connect (checks, resolve, handshake, registration, hooks), then one byte out
// on a new stream and back from the router's handler.
asio::awaitable<void> endpoint_dials(pemu::Endpoint client, pemu_base::EndpointAddr to, int n, Times* into) {
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto op = client.connect(to, pemu::quic::alpn_bytes("bench/1"));
    auto c = co_await std::move(op);
    check(c.has_value(), "connect");
    auto s = co_await c->open_bi();
    check(s.has_value(), "open");
    co_await byte_out_and_back(*s);
    if (into) into->total.push_back(us_between(t0, Clock::now()));
    c->close(0, {});
  }
}

struct DialSteps {
  double start = 0;       // connect_with_opts: checks, hooks, resolve, the QUIC connection started
  double handshake = 0;   // finish: handshake, registration with the socket, hooks
  double first_byte = 0;  // a new stream, one byte out and back
};

// The same dial taken step by step through the endpoint's public calls.
asio::awaitable<DialSteps> endpoint_steps(pemu::Endpoint client, pemu_base::EndpointAddr to) {
  std::vector<double> start_us, handshake_us, byte_us;
  for (int i = 0; i < kSampled; ++i) {
    const auto t0 = Clock::now();
    auto starting = client.connect_with_opts(to, pemu::quic::alpn_bytes("bench/1"));
    auto connecting = co_await std::move(starting);
    check(connecting.has_value(), "connect_with_opts");
    const auto t1 = Clock::now();
    auto finishing = std::move(*connecting).finish();
    auto c = co_await std::move(finishing);
    check(c.has_value(), "finish");
    const auto t2 = Clock::now();
    auto s = co_await c->open_bi();
    check(s.has_value(), "open");
    co_await byte_out_and_back(*s);
    const auto t3 = Clock::now();
    start_us.push_back(us_between(t0, t1));
    handshake_us.push_back(us_between(t1, t2));
    byte_us.push_back(us_between(t2, t3));
    c->close(0, {});
  }
  co_return DialSteps{median(start_us), median(handshake_us), median(byte_us)};
}

}  // namespace

int main() {
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 2});
  check(rt.has_value(), "run time");
  RawPair raw_eps = raw_pair(**rt);
  AdapterPair adapter = adapter_pair(**rt);
  pemu::Endpoint server = bind_endpoint(**rt, 3);
  pemu::Endpoint client = bind_endpoint(**rt, 4);
  pemu::Router router = pemu::Router::builder(server)
                            .accept(pemu::quic::alpn_bytes("bench/1"), std::make_shared<FirstByte>())
                            .spawn((*rt)->handle());
  // The two halves take turns, a block of dials each, so that both see the same machine: run one after the other,
  // whichever ran while the machine was busier (or its clock slower) was the worse off.
  (*rt)->block_on(raw_dials(*raw_eps.client, *raw_eps.server, kWarmup, nullptr));
  (*rt)->block_on(endpoint_dials(client, server.addr(), kWarmup, nullptr));
  (*rt)->block_on(adapter_dials(adapter.client, adapter.server.id(), kWarmup, nullptr));
  Times raw_times, ours_times, adapter_times;
  for (int done = 0; done < kDials; done += kBlock) {
    (*rt)->block_on(raw_dials(*raw_eps.client, *raw_eps.server, kBlock, &raw_times));
    (*rt)->block_on(endpoint_dials(client, server.addr(), kBlock, &ours_times));
    (*rt)->block_on(adapter_dials(adapter.client, adapter.server.id(), kBlock, &adapter_times));
  }
  const DialSteps steps = (*rt)->block_on(endpoint_steps(client, server.addr()));
  check((*rt)->block_on(router.shutdown()).has_value(), "router shutdown");
  (*rt)->block_on(client.close());
  (*rt)->block_on(raw_eps.client->close(0, {}));
  (*rt)->block_on(raw_eps.server->close(0, {}));
  (void)(*rt)->block_on(raw_eps.serving.join());
  adapter.client.close(0, {});
  adapter.server.close(0, {});
  (*rt)->block_on(adapter.client.wait_idle());
  (*rt)->block_on(adapter.server.wait_idle());
  (void)(*rt)->block_on(adapter.serving.join());

  const double raw = median(raw_times.total);
  const double ours = median(ours_times.total);
  std::printf("%d dials each, one at a time, in turns of %d: endpoint dial to first byte back median %.0f us; raw "
              "adapter handshake median %.0f us (%.2fx)\n",
              kDials, kBlock, ours, raw, ours / raw);
  std::printf(
      "where the time goes (medians): raw adapter: connect call %.0f us, then handshake %.0f us; endpoint "
      "(%d further dials, step by step): checks, resolve and QUIC start %.0f us, handshake, registration and "
      "hooks %.0f us, first byte out and back %.0f us\n",
      median(raw_times.first), median(raw_times.second), kSampled, steps.start, steps.handshake, steps.first_byte);
  const double adapter_total = median(adapter_times.total);
  std::printf(
      "the adapter's own dial to first byte (its transport interface over plain UDP, no endpoint): median %.0f us "
      "(handshake %.0f us, then the first byte out and back %.0f us); the endpoint's dial to first byte is %.2fx "
      "of it\n",
      adapter_total, median(adapter_times.first), median(adapter_times.second), ours / adapter_total);
  bench::record("endpoint dial to first byte, median", "us", ours, "raw QUIC adapter handshake (confirmed)", raw,
                bench::Better::Lower);
  bench::record("endpoint dial to first byte, median", "us", ours,
                "QUIC adapter over plain UDP: dial to first byte back", adapter_total, bench::Better::Lower);
  return 0;
}
