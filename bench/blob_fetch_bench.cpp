// bench-deps: pemu_blobs_net pemu_blobs_testing pemu_testing bench_tls_peer bench_quic_stream
// A 256 MiB blob fetched over QUIC on loopback into a second store (verified, written and made durable by the
// store), against one QUIC stream moving the same bytes, GnuTLS TLS 1.3 over TCP writing them to a file and
// syncing it, and a plain TCP copy into a synced file, all in the same run; and the same fetch verified without
// a store, against the one stream, to tell the network's and the verification's part from the store's; one
// stream moving the same bytes between the same two endpoints as the fetch (through their socket layer), to tell
// the endpoints' part from the blob protocol's; and the provider's answer to the same request read whole without
// any check, to tell the provider's part from the fetching side's.
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "pemu/address_lookup/memory_lookup.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/quic/net/adapter.hpp"
#include "pemu/quic/udp/udp_socket.hpp"
#include "pemu_blobs/api/blobs.hpp"
#include "pemu_blobs/api/remote/remote.hpp"
#include "pemu_blobs/get/fsm.hpp"
#include "pemu_blobs/net_protocol/blobs_protocol.hpp"
#include "pemu_blobs/protocol/request.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"
#include "quic_one_stream.hpp"
#include "perf_control.hpp"
#include "report.hpp"
#include "run.hpp"
#include "tls_tcp_peer.hpp"

namespace {

using namespace pemu;
using namespace pemu::blobs;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
constexpr std::size_t kPiece = 1 << 20;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "blob_fetch_bench: %s\n", what);
    std::abort();
  }
}

Endpoint bind_endpoint(base::async::Runtime& rt, std::uint8_t seed,
                       std::shared_ptr<address_lookup::AddressLookup> lookup) {
  std::array<std::uint8_t, 32> k;
  k.fill(seed);
  auto b = Builder::empty().clear_ip_transports().secret_key(pemu_base::SecretKey::from_bytes(k)).bind_addr(
      "127.0.0.1:0");
  check(b.has_value(), "builder");
  Builder built = Minimal{}.apply(std::move(*b));
  if (lookup) built = std::move(built).address_lookup(std::move(lookup));
  auto ep = std::move(built).bind(rt.handle());
  check(ep.has_value(), "endpoint");
  return std::move(*ep);
}

// Seconds to fetch the blob into a fresh store (opened and closed outside the timing), best of `runs`.
// Under `perf record --control fifo:<path> -D -1` with DC_PERF_CTL=<path>, only the fetches are profiled.
double fetch_seconds(base::async::Runtime& rt, const Hash& hash, Connection conn, int runs) {
  bench::PerfControl perf;
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    pemu::blobs::testing::TempDir dir;
    auto b = store::fs::FsStore::load_blocking(dir.path());
    check(b.has_value(), "store B");
    api::remote::Remote remote(b->store());
    util::sink::Drain<uint64_t> drain;
    perf.enable();
    const auto t0 = Clock::now();
    auto r = rt.block_on(remote.execute_get_sink(conn, protocol::GetRequest::blob(hash), drain));
    perf.disable();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    check(r.has_value() && r->counters.payload_bytes_read == kSize, "fetch");
    check(rt.block_on(b->shutdown()).has_value(), "store B shutdown");
  }
  return best;
}

// Seconds to fetch and verify the blob without a store (the state machine alone, items dropped), best of
// `runs`: what the network and the verification cost before the store's part.
double verify_only_seconds(base::async::Runtime& rt, const Hash& hash, Connection conn, int runs) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto go = [&]() -> asio::awaitable<uint64_t> {
      auto bi = co_await conn.open_bi();
      if (!bi) co_return 0;
      get::AtConnected connected(Clock::now(), std::move(bi->recv), std::move(bi->send),
                                 protocol::GetRequest::blob(hash), {});
      auto c_op = std::move(connected).next();
      auto c = co_await std::move(c_op);
      if (!c) co_return 0;
      auto* root = std::get_if<get::AtRootBlob>(&*c);
      if (!root) co_return 0;
      get::AtBlobHeader header = std::move(*root).next();
      auto h_op = std::move(header).next();
      auto h = co_await std::move(h_op);
      if (!h) co_return 0;
      auto d_op = std::move(h->first).drain();
      auto end = co_await std::move(d_op);
      if (!end) co_return 0;
      const uint64_t got = end->counters().payload_bytes_read;
      auto after = std::move(*end).next();
      auto* closing = std::get_if<get::AtClosing>(&after);
      if (!closing) co_return 0;
      auto s_op = std::move(*closing).next();
      auto s = co_await std::move(s_op);
      co_return s ? got : 0;
    };
    const auto t0 = Clock::now();
    const uint64_t got = rt.block_on(go());
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    check(got == kSize, "verify only");
  }
  return best;
}

// Sends `ask` on a new stream of `conn` and reads the answer to its end into one buffer, unchecked: the seconds
// and the bytes read.
std::pair<double, uint64_t> ask_and_read(base::async::Runtime& rt, Connection conn, std::vector<uint8_t> ask) {
  auto go = [&]() -> asio::awaitable<uint64_t> {
    auto bi = co_await conn.open_bi();
    if (!bi) co_return 0;
    if (!(co_await bi->send.write_all(ask))) co_return 0;
    (void)bi->send.finish();
    std::vector<std::uint8_t> buf(kPiece);
    uint64_t got = 0;
    for (;;) {
      auto r = co_await bi->recv.read(buf);
      if (!r || !*r) co_return got;
      got += **r;
    }
  };
  const auto t0 = Clock::now();
  const uint64_t got = rt.block_on(go());
  return {std::chrono::duration<double>(Clock::now() - t0).count(), got};
}

// Seconds to ask for the blob on `conn` and read the provider's answer unchecked: what the provider and the
// endpoints cost without the fetching side's decoding, verification and store.
double answer_read_seconds(base::async::Runtime& rt, const Hash& hash, Connection conn) {
  auto [secs, got] = ask_and_read(rt, std::move(conn), protocol::Request{protocol::GetRequest::blob(hash)}.encode());
  // The size header, the blob and its tree's parents: more than the blob alone.
  check(got > kSize, "the provider's answer read unchecked");
  return secs;
}

// ---- one stream between the fetch's endpoints ----

constexpr std::string_view kRawAlpn = "bench/raw-bytes/1";

// Answers each stream opened to it, once its opener's first byte came, with kSize bytes in writes of the size
// the provider uses.
class RawBytesHandler final : public ProtocolHandler {
 public:
  std::string debug() const override { return "RawBytesHandler"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override;
};

asio::awaitable<std::expected<void, AcceptError>> RawBytesHandler::accept(Connection conn) const {
  const std::vector<std::uint8_t> piece(128 * 1024, 0x5a);
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return std::expected<void, AcceptError>{};
    std::uint8_t first[1];
    auto asked = co_await bi->recv.read(first);
    if (!asked || !*asked) continue;
    for (std::uint64_t left = kSize; left > 0; left -= piece.size()) {
      if (!(co_await bi->send.write_all(piece))) break;
    }
    (void)bi->send.finish();
    (void)co_await bi->send.stopped();
  }
}

// Seconds for kSize bytes asked of a RawBytesHandler on `conn`, read in pieces of kPiece.
double raw_stream_seconds(base::async::Runtime& rt, Connection conn) {
  auto [secs, got] = ask_and_read(rt, std::move(conn), {1});
  check(got == kSize, "one stream between the endpoints");
  return secs;
}

// ---- one QUIC stream, adapter level ----

struct Bound {
  quic::Endpoint endpoint;
  quic::SocketAddr addr;
};

Bound bind_quic(base::async::Runtime& rt, std::uint8_t key, std::vector<quic::Bytes> alpns,
                std::optional<std::pair<quic::RemoteId, quic::SocketAddr>> known) {
  auto socket = quic::open_udp(quic::ipv4_addr(127, 0, 0, 1, 0));
  check(socket.has_value(), "udp socket");
  const quic::SocketAddr addr = (*socket)->local_addr();
  quic::net::EndpointConfig config;
  std::array<std::uint8_t, 32> s;
  s.fill(key);
  config.key = base::crypto::ed25519::Seed(s);
  config.alpns = std::move(alpns);
  auto ep = quic::net::bind_endpoint(rt.handle(), std::move(*socket), std::move(config),
                                     [known](const quic::RemoteId& id) -> std::optional<quic::SocketAddr> {
                                       if (known && known->first == id) return known->second;
                                       return std::nullopt;
                                     });
  check(ep.has_value(), "quic endpoint");
  return {std::move(*ep), addr};
}

// The reading end on `peer`.
double one_stream_seconds(base::async::Runtime& rt, base::async::Runtime& peer, int runs) {
  const Bound server = bind_quic(peer, 11, {quic::alpn_bytes("bench/1")}, std::nullopt);
  const Bound client = bind_quic(rt, 12, {}, std::pair{server.endpoint.id(), server.addr});
  auto [dialler, acceptor] = rt.block_on(bench::quic::connect_pair(client.endpoint, server.endpoint, "bench/1"));
  const std::vector<std::uint8_t> piece(kPiece, 0x5a);
  const double secs = bench::best_of(runs, [&] {
    auto w = rt.spawn(bench::quic::write_stream(dialler, piece, kSize, bench::quic::AwaitStop::Yes));
    const std::uint64_t got = peer.block_on(bench::quic::read_stream(acceptor, kPiece));
    check(rt.block_on(w.join()).has_value(), "writer");
    check(got == kSize, "one stream bytes");
  });
  dialler.close(0, {});
  client.endpoint.close(0, {});
  server.endpoint.close(0, {});
  rt.block_on(client.endpoint.wait_idle());
  rt.block_on(server.endpoint.wait_idle());
  return secs;
}

}  // namespace

int main() {
  auto rt_r = base::async::Runtime::multi_thread(
      base::async::RuntimeOptions{.name = "bench", .worker_threads = 4, .blocking_threads = 4});
  // The provider has a run time of its own, as another machine would: sharing one, both ends' tasks land on its
  // workers wherever fewest tasks are live, and a figure then tells more of where they landed than of the fetch.
  auto peer_r = base::async::Runtime::multi_thread(
      base::async::RuntimeOptions{.name = "peer", .worker_threads = 4, .blocking_threads = 4});
  check(rt_r.has_value() && peer_r.has_value(), "run time");
  auto& rt = **rt_r;
  auto& peer = **peer_r;
  pemu::blobs::testing::TempDir dir;
  auto a = store::fs::FsStore::load_blocking(dir.path() / "a");
  check(a.has_value(), "store A");
  Hash hash;
  {
    auto go = [&]() -> asio::awaitable<void> {
      auto p = api::Blobs(a->store()).add_bytes(hashweave::Bytes::from_vector(pemu::blobs::testing::test_bytes(kSize, 7)));
      auto tagged = co_await std::move(p).with_named_tag("bench");
      check(tagged.has_value(), "add");
      hash = tagged->hash;
    };
    rt.block_on(go());
  }
  auto protocol = std::make_shared<BlobsProtocol>(a->store(), std::nullopt, std::nullopt);
  auto server = bind_endpoint(peer, 2, {});
  auto router = Router::builder(server)
                    .accept(quic::alpn_bytes(kBlobsAlpn), protocol)
                    .accept(quic::alpn_bytes(kRawAlpn), std::make_shared<RawBytesHandler>())
                    .spawn(peer.handle());
  address_lookup::MemoryLookup lookup;
  lookup.add_endpoint_info(server.addr());
  auto client = bind_endpoint(rt, 1, lookup.as_service());
  auto connect = [&](std::string_view alpn) {
    auto go = [&]() -> asio::awaitable<std::optional<Connection>> {
      auto c = co_await client.connect(pemu_base::EndpointAddr(server.id()), quic::alpn_bytes(alpn));
      check(c.has_value(), "connect");
      co_return std::move(*c);
    };
    return rt.block_on(go());
  };
  std::optional<Connection> conn = connect(kBlobsAlpn);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // BLOB_FETCH_BENCH_FETCH_ONLY=1: only the fetch into a store, three times (for a profiler), no table; with the
  // process's processor time and context switches per fetch, steadier than the rate on a busy machine.
  const char* only = std::getenv("BLOB_FETCH_BENCH_FETCH_ONLY");
  const bool only_fetch = only && *only == '1';
  double fetch = fetch_seconds(rt, hash, *conn, only_fetch ? 3 : 1);
  if (only_fetch) {
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu = secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) - secs(before.ru_stime);
    const long switches = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
    std::printf("256 MiB: fetch into a store %.0f MB/s; per fetch %.2f s of processor time, %ld context switches\n",
                kSize / 1e6 / fetch, cpu / 3, switches / 3);
    conn.reset();
    (void)peer.block_on(router.shutdown());
    rt.block_on(client.close());
    return 0;
  }
  std::optional<Connection> raw_conn = connect(kRawAlpn);
  // The fetch into a store, the fetch without one and the one streams take turns, so that all see the same machine.
  double verify = 1e30, stream = 1e30, raw = 1e30, answer = 1e30;
  for (int turn = 0; turn < 3; ++turn) {
    verify = std::min(verify, verify_only_seconds(rt, hash, *conn, 1));
    stream = std::min(stream, one_stream_seconds(rt, peer, 1));
    raw = std::min(raw, raw_stream_seconds(rt, *raw_conn));
    answer = std::min(answer, answer_read_seconds(rt, hash, *conn));
    if (turn > 0) fetch = std::min(fetch, fetch_seconds(rt, hash, *conn, 1));
  }
  const std::string file = (dir.path() / "peer.out").string();
  double tls_best = 0, tcp_best = 0;
  for (int i = 0; i < 3; ++i) {
    auto tls = bench::peers::tls_tcp_throughput_to_file(kSize, file);
    check(tls.has_value(), tls ? "" : tls.error().c_str());
    tls_best = std::max(tls_best, tls->mb_per_s);
    auto tcp = bench::peers::tcp_throughput_to_file(kSize, file);
    check(tcp.has_value(), tcp ? "" : tcp.error().c_str());
    tcp_best = std::max(tcp_best, tcp->mb_per_s);
  }
  const double fetch_mb = kSize / 1e6 / fetch;
  const double stream_mb = kSize / 1e6 / stream;
  const double verify_mb = kSize / 1e6 / verify;
  const double raw_mb = kSize / 1e6 / raw;
  const double answer_mb = kSize / 1e6 / answer;
  std::printf("256 MiB: fetch into a store %.0f MB/s; fetched and verified without a store %.0f MB/s; the provider's "
              "answer read unchecked %.0f MB/s; one QUIC stream %.0f MB/s; one stream between the fetch's endpoints "
              "%.0f MB/s; TLS/TCP to a synced file %.0f MB/s; TCP to a synced file %.0f MB/s\n",
              fetch_mb, verify_mb, answer_mb, stream_mb, raw_mb, tls_best, tcp_best);
  const std::string figure = "blob fetch 256 MiB over QUIC into a second store";
  bench::record(figure, "MB/s", fetch_mb, "one QUIC stream, same bytes", stream_mb);
  bench::record(figure, "MB/s", fetch_mb, "GnuTLS TLS 1.3/TCP into a synced file", tls_best);
  bench::record("blob fetch 256 MiB over QUIC, verified without a store", "MB/s", verify_mb,
                "one QUIC stream, same bytes", stream_mb);
  bench::record(figure, "MB/s", fetch_mb, "plain TCP into a synced file", tcp_best);
  bench::record(figure, "MB/s", fetch_mb, "one stream between the same endpoints", raw_mb);
  bench::record(figure, "MB/s", fetch_mb, "the provider's answer read unchecked", answer_mb);

  conn.reset();
  raw_conn.reset();
  (void)peer.block_on(router.shutdown());
  rt.block_on(client.close());
  return 0;
}
