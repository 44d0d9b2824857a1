// bench-deps: pemu_relay fixture_relay
// The relay client against the test relay on loopback, in the same run as its peers: a whole relay connect (TCP,
// TLS 1.3, the WebSocket upgrade with the key-material header, the relay's confirmation) against a bare TLS
// connect with the same TLS configuration to the same port (median of each; goal: at most 1.5 times); and
// 1,200-byte datagram frames sent to our own endpoint id, which the relay echoes, over one relay connection,
// against the same bytes echoed over a bare TLS stream (payload MB/s; goal: at least 0.7 times), twice: sending
// while receiving (as the relay transport does, through the split client), and in 32-frame round trips.
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "fixture_relay.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_dns/resolver.hpp"
#include "pemu_relay/client/builder.hpp"
#include "pemu_relay/client/byte_stream.hpp"
#include "pemu_relay/client/tls_stream.hpp"
#include "report.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace rc = pemu::relay::client;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnects = 200;
constexpr std::size_t kDatagram = 1200;
constexpr int kWindow = 32;     // frames a batch (one flush, or one write)
constexpr int kInFlight = 256;  // frames on the way at most
constexpr int kRounds = 1500;   // batches: 48,000 frames, 57.6 MB each way

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "relay_client_bench: %s\n", what);
    std::abort();
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Setup {
  std::unique_ptr<fixture_relay::Server> relay;
  fixture_relay::RelayIdentity identity;
  std::optional<rc::TlsClientConfig> tls;
  std::optional<rc::TlsServerConfig> server_tls;
  pemu_dns::DnsResolver resolver = pemu_dns::DnsResolver::builder().use_system_config(false).fallback_mode(std::nullopt).build();
  std::optional<pemu_base::RelayUrl> url;
  std::optional<pemu::relay::handshake::SigningKey> key;
};

tcp::endpoint relay_ep(std::uint16_t port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

asio::awaitable<rc::Client> relay_connect(Setup& s) {
  rc::ClientBuilder b(*s.url, *s.key, s.resolver);
  b.tls_client_config(*s.tls);
  auto connecting = b.connect();
  auto c = co_await std::move(connecting);
  if (!c) std::fprintf(stderr, "relay connect: %s\n", c.error().to_string().c_str());
  check(c.has_value(), "relay connect");
  co_return std::move(*c);
}

asio::awaitable<std::unique_ptr<rc::TlsStream>> bare_connect(const rc::TlsClientConfig& cfg, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto connecting = sock.async_connect(relay_ep(port), asio::use_awaitable);
  co_await std::move(connecting);
  auto shaking = rc::TlsStream::connect(std::make_unique<rc::TcpStream>(std::move(sock)), cfg, "127.0.0.1");
  auto tls = co_await std::move(shaking);
  check(tls.has_value(), "bare TLS connect");
  co_return std::move(*tls);
}

// Alternating, so that both see the same machine: medians in microseconds.
asio::awaitable<std::pair<double, double>> connect_figures(Setup& s) {
  std::vector<double> ours, peer;
  for (int i = 0; i < kConnects + 5; ++i) {
    auto t0 = Clock::now();
    {
      auto connecting = relay_connect(s);
      rc::Client c = co_await std::move(connecting);
      const auto t1 = Clock::now();
      if (i >= 5) ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      auto closing = c.conn().close();
      (void)co_await std::move(closing);
    }
    t0 = Clock::now();
    {
      auto connecting = bare_connect(*s.tls, s.relay->port());
      auto t = co_await std::move(connecting);
      const auto t1 = Clock::now();
      if (i >= 5) peer.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      t->close();
    }
  }
  co_return std::pair{median(ours), median(peer)};
}

// Round trips: kWindow frames to our own id and one flush, then the kWindow echoes read back: payload MB/s.
asio::awaitable<double> relay_echo_rounds(Setup& s) {
  auto connecting = relay_connect(s);
  rc::Client c = co_await std::move(connecting);
  pemu::relay::ClientDatagrams d;
  d.dst_endpoint_id = s.key->public_key();
  d.datagrams.contents = pemu::relay::SharedBytes(std::vector<std::uint8_t>(kDatagram, 0x5a));
  const pemu::relay::ClientToRelayMsg msg(d);
  const auto t0 = Clock::now();
  std::size_t bytes = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kWindow; ++i) check(c.conn().start_send(msg).has_value(), "relay send");
    auto flushing = c.conn().flush();
    check((co_await std::move(flushing)).has_value(), "relay flush");
    for (int i = 0; i < kWindow; ++i) {
      auto receiving = c.conn().next();
      auto m = co_await std::move(receiving);
      check(m && *m, "relay receive");
      auto* got = std::get_if<pemu::relay::RelayDatagrams>(&**m);
      check(got != nullptr, "relay datagrams");
      bytes += got->datagrams.contents.size();
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  auto closing = c.conn().close();
  (void)co_await std::move(closing);
  co_return bytes / secs / 1e6;
}

// 1,200-byte frames to our own id over the split client: one side sends in batches of kWindow (one flush a
// batch) while the other receives, at most kInFlight frames on the way: payload MB/s.
asio::awaitable<double> relay_echo(Setup& s) {
  auto connecting = relay_connect(s);
  rc::Client c = co_await std::move(connecting);
  auto [stream, sink] = std::move(c).split();
  pemu::relay::ClientDatagrams d;
  d.dst_endpoint_id = s.key->public_key();
  d.datagrams.contents = pemu::relay::SharedBytes(std::vector<std::uint8_t>(kDatagram, 0x5a));
  const pemu::relay::ClientToRelayMsg msg(d);
  base::async::Semaphore window(kInFlight);
  constexpr int total = kRounds * kWindow;
  std::size_t bytes = 0;
  auto sender = [&]() -> asio::awaitable<void> {
    for (int sent = 0; sent < total; sent += kWindow) {
      auto acquiring = window.acquire(kWindow);
      auto permit = co_await std::move(acquiring);
      permit.forget();
      for (int i = 0; i < kWindow; ++i) {
        auto readying = sink.ready();
        check((co_await std::move(readying)).has_value(), "relay ready");
        check(sink.start_send(msg).has_value(), "relay send");
      }
      auto flushing = sink.flush();
      check((co_await std::move(flushing)).has_value(), "relay flush");
    }
  };
  auto receiver = [&]() -> asio::awaitable<void> {
    for (int got = 0; got < total; ++got) {
      auto receiving = stream.next();
      auto m = co_await std::move(receiving);
      check(m && *m, "relay receive");
      auto* dg = std::get_if<pemu::relay::RelayDatagrams>(&**m);
      check(dg != nullptr, "relay datagrams");
      bytes += dg->datagrams.contents.size();
      window.add_permits(1);
    }
  };
  using namespace asio::experimental::awaitable_operators;
  const auto t0 = Clock::now();
  auto both = sender() && receiver();
  co_await std::move(both);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  auto closing = sink.close();
  (void)co_await std::move(closing);
  co_return bytes / secs / 1e6;
}

asio::awaitable<void> tls_echo_server(tcp::acceptor& acc, const rc::TlsServerConfig& cfg) {
  auto accepting = acc.async_accept(asio::use_awaitable);
  tcp::socket sock = co_await std::move(accepting);
  auto shaking = rc::TlsStream::accept(std::make_unique<rc::TcpStream>(std::move(sock)), cfg);
  auto tls = co_await std::move(shaking);
  if (!tls) co_return;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto reading = (*tls)->read_some(buf);
    auto n = co_await std::move(reading);
    if (!n || *n == 0) co_return;
    auto writing = (*tls)->write_all(std::span(buf.data(), *n));
    if (!co_await std::move(writing)) co_return;
  }
}

// The same bytes over a bare TLS stream to an echo server: kWindow times 1,200 bytes a write while the other side
// reads, at most kInFlight times 1,200 bytes on the way.
asio::awaitable<double> tls_echo(Setup& s, std::uint16_t port) {
  auto connecting = bare_connect(*s.tls, port);
  auto t = co_await std::move(connecting);
  const std::vector<std::uint8_t> chunk(kDatagram * kWindow, 0x5a);
  const std::size_t total = chunk.size() * kRounds;
  base::async::Semaphore window(kInFlight * kDatagram);
  std::size_t bytes = 0;
  auto sender = [&]() -> asio::awaitable<void> {
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      auto acquiring = window.acquire(chunk.size());
      auto permit = co_await std::move(acquiring);
      permit.forget();
      auto writing = t->write_all(chunk);
      check((co_await std::move(writing)).has_value(), "tls write");
    }
  };
  auto receiver = [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    while (bytes < total) {
      auto reading = t->read_some(buf);
      auto n = co_await std::move(reading);
      check(n && *n > 0, "tls read");
      bytes += *n;
      window.add_permits(*n);
    }
  };
  using namespace asio::experimental::awaitable_operators;
  const auto t0 = Clock::now();
  auto both = sender() && receiver();
  co_await std::move(both);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  t->close();
  co_return bytes / secs / 1e6;
}

// The same bytes, kWindow times 1,200 a round, over a bare TLS stream to an echo server.
asio::awaitable<double> tls_echo_rounds(Setup& s, std::uint16_t port) {
  auto connecting = bare_connect(*s.tls, port);
  auto t = co_await std::move(connecting);
  const std::vector<std::uint8_t> chunk(kDatagram * kWindow, 0x5a);
  std::vector<std::uint8_t> buf(64 * 1024);
  const auto t0 = Clock::now();
  std::size_t bytes = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto writing = t->write_all(chunk);  // one write a round, as the relay client flushes once a round
    check((co_await std::move(writing)).has_value(), "tls write");
    std::size_t got = 0;
    while (got < chunk.size()) {
      auto reading = t->read_some(buf);
      auto n = co_await std::move(reading);
      check(n && *n > 0, "tls read");
      got += *n;
    }
    bytes += got;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  t->close();
  co_return bytes / secs / 1e6;
}

}  // namespace

int main() {
  auto rt = base::async::Runtime::multi_thread(base::async::RuntimeOptions{.name = "bench", .worker_threads = 2});
  check(rt.has_value(), "run time");
  Setup s;
  auto id = fixture_relay::create_identity({"127.0.0.1"});
  check(id.has_value(), "test CA");
  s.identity = *id;
  fixture_relay::Options o;
  o.tls = *id;
  auto relay = fixture_relay::Server::start(std::move(o));
  check(relay.has_value(), "relay");
  s.relay = std::move(*relay);
  auto cfg = rc::TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({s.relay->ca_der()}));
  check(cfg.has_value(), "TLS client configuration");
  s.tls = std::move(*cfg);
  auto pem = [](const std::string& t) { return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()); };
  auto server_cfg = rc::TlsServerConfig::make(pem(id->server.cert_pem), pem(id->server.key_pem));
  check(server_cfg.has_value(), "TLS server configuration");
  s.server_tls = std::move(*server_cfg);
  s.url = pemu_base::RelayUrl::parse("https://127.0.0.1:" + std::to_string(s.relay->port()) + "/").value();
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  s.key = pemu::relay::handshake::SigningKey::from_seed(seed);

  const auto [connect_ours, connect_peer] = (*rt)->block_on(connect_figures(s));
  check(s.relay->counters().key_material_auths >= kConnects, "the relay confirmed by the key-material header");
  bench::record("relay connect (TCP, TLS 1.3, upgrade with key-material header, confirmed)", "us", connect_ours,
                "bare TLS 1.3 connect, same configuration and port", connect_peer, bench::Better::Lower);

  const double relay_rounds_mbps = (*rt)->block_on(relay_echo_rounds(s));
  const double relay_mbps = (*rt)->block_on(relay_echo(s));
  // The echo server runs on a run time of its own, as the relay does.
  auto server_rt =
      base::async::Runtime::multi_thread(base::async::RuntimeOptions{.name = "bench-echo", .worker_threads = 2});
  check(server_rt.has_value(), "run time");
  tcp::acceptor acc((*server_rt)->executor(), relay_ep(0));
  const std::uint16_t echo_port = acc.local_endpoint().port();
  (*server_rt)->spawn(tls_echo_server(acc, *s.server_tls));
  const double tls_rounds_mbps = (*rt)->block_on(tls_echo_rounds(s, echo_port));
  (*server_rt)->spawn(tls_echo_server(acc, *s.server_tls));
  const double tls_mbps = (*rt)->block_on(tls_echo(s, echo_port));
  bench::record("1,200-byte datagrams echoed by the relay over one connection, sending while receiving", "MB/s",
                relay_mbps, "the same bytes echoed over a bare TLS stream, writing while reading", tls_mbps,
                bench::Better::Higher);
  bench::record("1,200-byte datagrams echoed by the relay, 32-frame round trips", "MB/s", relay_rounds_mbps,
                "the same bytes echoed over a bare TLS stream, 38,400-byte round trips", tls_rounds_mbps,
                bench::Better::Higher);
  std::printf("relay connect %.0f us vs bare TLS %.0f us (%.2fx); echo %.1f MB/s vs %.1f MB/s (%.2fx); round trips "
              "%.1f MB/s vs %.1f MB/s (%.2fx)\n",
              connect_ours, connect_peer, connect_ours / connect_peer, relay_mbps, tls_mbps, relay_mbps / tls_mbps,
              relay_rounds_mbps, tls_rounds_mbps, relay_rounds_mbps / tls_rounds_mbps);
  (*server_rt)->shutdown();
  (*rt)->shutdown();
  return 0;
}
