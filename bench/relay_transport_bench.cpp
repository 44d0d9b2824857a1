// bench-deps: pemu_relay fixture_relay bench_relay_clients
// The relay transport path against the relay connection's own capacity, through the test relay on loopback (TLS),
// in the same run: 1,200-byte datagrams from one endpoint to another through two relay transports (send queue,
// relay actor, active relay actor, relay client, relay, and back up to the receive buffers) against the same
// datagrams sent as frames between two bare relay clients (payload MB/s, the same window of datagrams on the way;
// goal: at least 0.5 times); and 1 KiB round trips through the transports against the bare clients (p50 and
// p99 in microseconds).
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "fixture_relay.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_relay/actor/relay_transport.hpp"
#include "pemu_relay/client/builder.hpp"
#include "relay_clients.hpp"
#include "report.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace ra = pemu::relay::actor;
namespace rc = pemu::relay::client;
namespace pr = pemu::relay;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDatagram = 1200;
constexpr int kTotal = 40'000;   // 48 MB each run
constexpr int kWindow = 48;      // datagrams on the way at most (below an active relay actor's queue of 64)
constexpr int kRoundTrips = 2000;
constexpr std::size_t kPing = 1024;

// Unlike assert, this also runs in builds with NDEBUG, so calls with side effects, such as an
// awaited send, may stand in its argument.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "relay_transport_bench: %s\n", what);
    std::abort();
  }
}

// What both sides of the comparison share. main has to start the relay and set url before the
// first call of builder, which dereferences url unconditionally.
struct Setup {
  fixture_relay::RelayIdentity identity = fixture_relay::create_identity({"127.0.0.1"}).value();
  std::unique_ptr<fixture_relay::Server> relay;
  std::optional<pemu_base::RelayUrl> url;
  pemu_dns::DnsResolver resolver =
      pemu_dns::DnsResolver::builder().use_system_config(false).fallback_mode(std::nullopt).build();

  // The key's seed is n repeated 32 times, so each n names one fixed identity. The TLS roots hold
  // only the test relay's own CA, which its certificate needs to be accepted.
  std::shared_ptr<rc::ClientBuilder> builder(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    auto b = std::make_shared<rc::ClientBuilder>(*url, pr::handshake::SigningKey::from_seed(seed), resolver);
    b->tls_client_config(rc::TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({identity.ca.cert_der})).value());
    return b;
  }
};

struct End {
  std::unique_ptr<ra::RelayTransport> transport;
  pr::EndpointIdBytes id{};
};

// Blocks the calling thread until the transport's home relay reports Connected, so connecting
// stays out of the timed runs. It polls up to 10,000 times with 1 ms sleeps, at least 10 seconds,
// before the check aborts. As it sleeps rather than awaits, call it from a plain thread, not from
// a coroutine on the run time.
End make_end(Setup& s, base::async::Runtime& rt, std::uint8_t n) {
  auto b = s.builder(n);
  ra::RelayActorConfig config;
  config.clock = &base::async::steady_clock();
  // The lambda holds its own shared_ptr to the builder, so the builder outlives this function. The
  // URL argument is ignored because the builder already has the only relay there is.
  config.make_dialer = [b](const pemu_base::RelayUrl&) { return ra::client_dialer(b); };
  End e;
  // Taken from the same builder that dials, so the id peers address is the one this end's
  // connection is made with.
  e.id = b->settings().key.public_key();
  e.transport = std::make_unique<ra::RelayTransport>(config, base::async::CancellationToken(), rt.handle(), e.id);
  e.transport->network_change_sender().on_network_change(*s.url);
  for (int i = 0; i < 10000; ++i) {
    auto v = e.transport->home_relay().get();
    if (v && v->state.kind() == pr::RelayConnectionState::Kind::Connected) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  check(false, "transport connect");
  return e;
}

// Receives up to `want` datagrams (of any size), calling `each` with each one's length.
template <class F>
asio::awaitable<void> receive(ra::RelayRecvSide& side, int want, F each) {
  // storage owns the memory and bufs only points into it, so storage must not be resized while
  // bufs is in use. The 1,500 bytes leave room for both the 1,200-byte datagrams and the
  // 1,024-byte pings.
  std::vector<std::vector<std::uint8_t>> storage(32, std::vector<std::uint8_t>(1500));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<ra::RecvMeta> metas(32);
  std::vector<std::optional<ra::RelaySource>> srcs(32);
  int got = 0;
  while (got < want) {
    auto n = side.poll_recv(std::span<const std::span<std::uint8_t>>(bufs), metas, srcs);
    check(n.has_value(), "transport receive");
    // Zero means that nothing was waiting: sleep until the side signals readiness, then poll
    // again, since only the poll delivers datagrams.
    if (*n == 0) {
      co_await side.recv_ready();
      continue;
    }
    // One poll can return up to 32 datagrams. Those past want are dropped without a call of each:
    // with want 1 and 3 returned, only metas[0] is counted. Callers therefore keep no more on the
    // way than they ask for.
    for (std::size_t i = 0; i < *n && got < want; ++i, ++got) each(metas[i].len);
  }
}

pr::RelaySendItem item(const End& to, const pemu_base::RelayUrl& url, std::size_t len) {
  return pr::RelaySendItem{to.id, url, pr::Datagrams{pr::SharedBytes(std::vector<std::uint8_t>(len, 0x5a)), 0, pr::Ecn::None}};
}

asio::awaitable<double> transport_bulk(End& a, End& b, const pemu_base::RelayUrl& url) {
  // Bounds the datagrams between the two coroutines: the sender takes a permit for each one and
  // the receiver gives it back on arrival. The run ends only when all 40,000 have arrived, so the
  // window has to stay below the queue that drops when full.
  base::async::Semaphore window(kWindow);
  std::size_t bytes = 0;
  // Both lambdas are named locals on purpose: a coroutine lambda reads its captures through the
  // closure object, which must stay alive until the coroutine ends.
  auto sender = [&]() -> asio::awaitable<void> {
    auto tx = a.transport->sender();
    for (int i = 0; i < kTotal; ++i) {
      auto acquiring = window.acquire(1);
      auto permit = co_await std::move(acquiring);
      // The permit must not return when this loop turn ends, or the window would bound nothing;
      // the receiver's add_permits puts it back instead.
      permit.forget();
      auto sending = tx.send(item(b, url, kDatagram));
      check(co_await std::move(sending), "transport send");
    }
  };
  auto receiver = [&]() -> asio::awaitable<void> {
    auto receiving = receive(b.transport->recv(), kTotal, [&](std::size_t len) {
      bytes += len;
      window.add_permits(1);
    });
    co_await std::move(receiving);
  };
  using namespace asio::experimental::awaitable_operators;
  const auto t0 = Clock::now();
  // Nothing runs yet, as asio's awaitables start when awaited. The && then runs both at once and
  // completes when both have finished.
  auto both = sender() && receiver();
  co_await std::move(both);
  // Payload bytes in units of 10^6 per second: 40,000 x 1,200 = 48,000,000 bytes in 0.1 s would
  // give 480 MB/s.
  co_return bytes / std::chrono::duration<double>(Clock::now() - t0).count() / 1e6;
}

// 1 KiB from a to b and back, one at a time: microseconds each.
asio::awaitable<std::vector<double>> transport_rtt(End& a, End& b, const pemu_base::RelayUrl& url) {
  std::vector<double> out;
  auto ta = a.transport->sender(), tb = b.transport->sender();
  for (int i = 0; i < kRoundTrips; ++i) {
    // One coroutine plays both ends in turn, so a single datagram is on the way at any time. The
    // clock also covers building the two payloads and the receive buffers, which receive allocates
    // anew on each call.
    const auto t0 = Clock::now();
    auto there = ta.send(item(b, url, kPing));
    check(co_await std::move(there), "rtt send");
    auto arriving = receive(b.transport->recv(), 1, [](std::size_t) {});
    co_await std::move(arriving);
    auto back = tb.send(item(a, url, kPing));
    check(co_await std::move(back), "rtt send back");
    auto returning = receive(a.transport->recv(), 1, [](std::size_t) {});
    co_await std::move(returning);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return out;
}

}  // namespace

using bench::relay::percentile;

int main() {
  auto rt = base::async::Runtime::multi_thread({.name = "bench-rt", .worker_threads = 4}).value();
  Setup s;
  fixture_relay::Options o;
  o.tls = s.identity;
  s.relay = fixture_relay::Server::start(o).value();
  s.url = pemu_base::RelayUrl::parse(s.relay->relay_url("127.0.0.1")).value();
  // Both transports stay connected from here on, idle while the bare clients run. The clients get
  // key numbers of their own, so no two connections in this run share an identity.
  End a = make_end(s, *rt, 31);
  End b = make_end(s, *rt, 32);

  const double peer_bulk = rt->block_on(bench::relay::clients_bulk(s.builder(41), s.builder(42), kTotal, kDatagram, kWindow));
  const double ours_bulk = rt->block_on(transport_bulk(a, b, *s.url));
  const auto peer_rtt = rt->block_on(bench::relay::clients_rtt(s.builder(51), s.builder(52), kRoundTrips, kPing));
  // Has to follow a finished bulk run: receive doesn't look at contents, so a leftover bulk
  // datagram would be taken for a ping and end a round trip early.
  const auto ours_rtt = rt->block_on(transport_rtt(a, b, *s.url));
  // The drop counter is a's alone and is read after both transport runs, so it covers the round
  // trips as well as the bulk.
  std::printf("relay path bulk: transports %.1f MB/s, bare clients %.1f MB/s (%.2fx); dropped at a full actor queue: %llu\n",
              ours_bulk, peer_bulk, ours_bulk / peer_bulk,
              static_cast<unsigned long long>(a.transport->metrics()->send_relay_queue_full.load()));
  std::printf("relay path 1 KiB round trip p50: transports %.0f us, bare clients %.0f us; p99: %.0f us, %.0f us\n",
              percentile(ours_rtt, 0.5), percentile(peer_rtt, 0.5), percentile(ours_rtt, 0.99),
              percentile(peer_rtt, 0.99));
  bench::record("relay transports bulk 1200-byte datagrams", "MB/s", ours_bulk, "bare relay clients", peer_bulk);
  bench::record("relay transports 1 KiB round trip p50", "us", percentile(ours_rtt, 0.5), "bare relay clients",
                percentile(peer_rtt, 0.5), bench::Better::Lower);
  bench::record("relay transports 1 KiB round trip p99", "us", percentile(ours_rtt, 0.99), "bare relay clients",
                percentile(peer_rtt, 0.99), bench::Better::Lower);
  // The transports were built on the run time's handle, so they go before its shutdown; left to
  // their destructors, they would outlast it until main returns.
  a.transport.reset();
  b.transport.reset();
  rt->shutdown();
  return 0;
}
