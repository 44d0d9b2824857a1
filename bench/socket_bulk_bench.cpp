// bench-deps: pemu bench_quic_stream
// 1 GiB one way on one QUIC stream over loopback, the dialler's datagrams going through the socket layer (its
// remote-state actor has published the selected path, so each datagram is sent there with no message) against the
// same QUIC adapter over a plain UDP socket, in the same run, taking turns: MB/s. The peer that reads the stream
// runs on a run time of its own.
#include "pemu/quic/net/adapter.hpp"
#include "pemu/quic/udp/udp_socket.hpp"
#include "pemu/socket/connection_paths.hpp"
#include "pemu/socket/socket.hpp"

#include "base/async/runtime.hpp"
#include "quic_one_stream.hpp"
#include "report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

using namespace pemu::quic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kTotal = std::uint64_t{1} << 30;
constexpr std::size_t kPiece = 1 << 20;
constexpr int kTurns = 3;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "socket_bulk_bench: %s\n", what);
    std::abort();
  }
}

base::crypto::ed25519::Seed seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return base::crypto::ed25519::Seed(s);
}

net::EndpointConfig config(std::uint8_t key, std::vector<Bytes> alpns) {
  net::EndpointConfig c;
  c.key = seed(key);
  c.alpns = std::move(alpns);
  c.transport.stream_receive_window = 16 << 20;
  c.transport.receive_window = 32 << 20;
  return c;
}

pemu_base::PublicKey key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> b;
  b.fill(n);
  return pemu_base::SecretKey::from_bytes(b).public_key();
}

double transfer(base::async::Runtime& rt, base::async::Runtime& peer, Connection dialler, Connection acceptor) {
  const std::vector<std::uint8_t> piece(kPiece, 0x5a);
  const auto t0 = Clock::now();
  auto w = rt.spawn(bench::quic::write_stream(dialler, piece, kTotal, bench::quic::AwaitStop::Yes));
  const std::uint64_t got = peer.block_on(bench::quic::read_stream(acceptor, kPiece));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  check(rt.block_on(w.join()).has_value(), "writer");
  check(got == kTotal, "bytes");
  dialler.close(0, {});
  return kTotal / 1e6 / secs;
}

// The raw peer: both endpoints on plain UDP sockets.
double raw_udp(base::async::Runtime& rt, base::async::Runtime& peer) {
  auto ss = open_udp(ipv4_addr(127, 0, 0, 1, 0));
  check(ss.has_value(), "udp socket");
  const SocketAddr server_addr = (*ss)->local_addr();
  auto server = net::bind_endpoint(peer.handle(), std::move(*ss), config(1, {alpn_bytes("bench/1")}),
                                   [](const RemoteId&) -> std::optional<SocketAddr> { return std::nullopt; });
  check(server.has_value(), "server");
  auto cs = open_udp(ipv4_addr(127, 0, 0, 1, 0));
  check(cs.has_value(), "udp socket");
  const RemoteId sid = server->id();
  auto client = net::bind_endpoint(rt.handle(), std::move(*cs), config(2, {}),
                                   [sid, server_addr](const RemoteId& id) -> std::optional<SocketAddr> {
                                     if (id == sid) return server_addr;
                                     return std::nullopt;
                                   });
  check(client.has_value(), "client");
  auto [d, a] = rt.block_on(bench::quic::connect_pair(*client, *server, "bench/1"));
  const double mbs = transfer(rt, peer, std::move(d), std::move(a));
  client->close(0, {});
  server->close(0, {});
  rt.block_on(client->wait_idle());
  rt.block_on(server->wait_idle());
  return mbs;
}

// The dialler on the socket layer: resolved through its remote-state actor, registered after the handshake, then
// sending on the published path.
double through_socket(base::async::Runtime& rt, base::async::Runtime& peer) {
  auto ss = open_udp(ipv4_addr(127, 0, 0, 1, 0));
  check(ss.has_value(), "udp socket");
  const SocketAddr server_addr = (*ss)->local_addr();
  auto server = net::bind_endpoint(peer.handle(), std::move(*ss), config(1, {alpn_bytes("bench/1")}),
                                   [](const RemoteId&) -> std::optional<SocketAddr> { return std::nullopt; });
  check(server.has_value(), "server");
  pemu::socket::SocketOptions o;
  o.ip = {pemu::socket::IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
  o.direct_addrs_period_max = std::chrono::milliseconds(0);
  auto sock = pemu::socket::Socket::bind(rt.handle(), std::move(o));
  check(sock.has_value(), "socket");
  std::shared_ptr<pemu::socket::Socket> s = *sock;
  const auto server_key = key_of(1);
  const auto server_real = pemu::socket::from_quic(server_addr);
  auto resolved = rt.block_on(s->resolve_remote(pemu_base::EndpointAddr(server_key).with_ip_addr(server_real), {}));
  check(resolved.has_value(), "resolve");
  const SocketAddr nominal = pemu::socket::to_quic(resolved->socket_addr());
  const RemoteId sid = server->id();
  auto client = net::bind_endpoint(rt.handle(), s->datagram_socket(), config(2, {}),
                                   [sid, nominal](const RemoteId& id) -> std::optional<SocketAddr> {
                                     if (id == sid) return nominal;
                                     return std::nullopt;
                                   });
  check(client.has_value(), "client");
  auto [d, a] = rt.block_on(bench::quic::connect_pair(*client, *server, "bench/1"));
  auto reg = rt.block_on(s->register_connection(server_key, nominal, pemu::socket::view_of(d)));
  check(reg.has_value(), "register");
  check(s->selected_path(server_key) == server_real, "published path");
  const double mbs = transfer(rt, peer, std::move(d), std::move(a));
  client->close(0, {});
  server->close(0, {});
  rt.block_on(client->wait_idle());
  rt.block_on(server->wait_idle());
  rt.block_on(s->close_tasks());
  return mbs;
}

}  // namespace

int main(int argc, char** argv) {
  // The dialler's side and the peer each have a run time of their own, as two machines would: on one run time
  // the two ends' tasks land on its workers wherever fewest tasks are live, which puts both ends' loops on one
  // thread in one run and on two in another, and the figure then tells where they landed more than what the
  // socket layer costs.
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 1});
  auto peer_rt = base::async::Runtime::multi_thread({.name = "peer", .worker_threads = 1});
  check(rt.has_value() && peer_rt.has_value(), "run time");
  // "raw" or "socket" as the argument runs that side alone (for profiling one of them).
  const std::string_view only = argc > 1 ? argv[1] : "";
  if (!only.empty()) {
    const double mbs = only == "raw" ? raw_udp(**rt, **peer_rt) : through_socket(**rt, **peer_rt);
    std::printf("1 GiB one way, %s alone: %.0f MB/s\n", argv[1], mbs);
    return 0;
  }
  // The two take turns, so that both see the same machine; the best run of each counts.
  double raw = 0, sock = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    raw = std::max(raw, raw_udp(**rt, **peer_rt));
    sock = std::max(sock, through_socket(**rt, **peer_rt));
  }
  std::printf("1 GiB one way, best of %d each: through the socket %.0f MB/s, plain UDP %.0f MB/s (%.2fx)\n", kTurns,
              sock, raw, sock / raw);
  bench::record("QUIC one stream through the socket, 1 GiB one way", "MB/s", sock, "plain UDP socket", raw);
  return 0;
}
