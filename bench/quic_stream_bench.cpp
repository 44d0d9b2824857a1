// bench-deps: pemu bench_tls_peer bench_quic_stream
// 1 GiB one way on one QUIC stream of one connection over loopback UDP, against GnuTLS TLS 1.3 over TCP (the
// same Ed25519 raw keys and cipher) and plain TCP, in the same run: MB/s and CPU seconds per GiB (both sides).
#include "pemu/quic/net/adapter.hpp"
#include "pemu/quic/udp/udp_socket.hpp"

#include "base/async/runtime.hpp"
#include "quic_one_stream.hpp"
#include "report.hpp"
#include "tls_tcp_peer.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace pemu::quic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kTotal = std::uint64_t{1} << 30;
constexpr std::size_t kPiece = 1 << 20;  // bytes per write and per read

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "quic_stream_bench: %s\n", what);
    std::abort();
  }
}

// ---- The QUIC half -------------------------------------------------------------------------------------------

base::crypto::ed25519::Seed seed(std::uint8_t n) {
  // All 32 bytes take the value n, so keys 1 and 2 give the two endpoints different identities
  // that stay the same from run to run.
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return base::crypto::ed25519::Seed(s);
}

// Keeps the address beside the endpoint, because the client's lookup needs both the server's id
// and its port.
struct Bound {
  Endpoint endpoint;
  SocketAddr addr;
};

// An endpoint on a loopback UDP socket with GSO and GRO where the kernel has them; it dials `known` by id.
Bound bind(base::async::Runtime& rt, std::uint8_t key, std::vector<Bytes> alpns,
           std::optional<std::pair<RemoteId, SocketAddr>> known) {
  // Port 0 lets the system pick a free port, which is why the address is read back from the
  // socket.
  auto socket = open_udp(ipv4_addr(127, 0, 0, 1, 0));
  check(socket.has_value(), "udp socket");
  // This has to come before the socket is moved into bind_endpoint.
  const SocketAddr addr = (*socket)->local_addr();
  net::EndpointConfig config;
  config.key = seed(key);
  config.alpns = std::move(alpns);
  // 16 MiB for a stream and 32 MiB for the connection: with a single stream, the stream's window
  // is the tighter of the two.
  config.transport.stream_receive_window = 16 << 20;
  config.transport.receive_window = 32 << 20;
  // The lookup captures known by copy, since the endpoint keeps living after this function's
  // parameters are gone.
  auto ep = net::bind_endpoint(rt.handle(), std::move(*socket), std::move(config),
                               [known](const RemoteId& id) -> std::optional<SocketAddr> {
                                 // Just the one known id resolves. The server passes nullopt, so
                                 // its lookup finds no address for any id.
                                 if (known && known->first == id) return known->second;
                                 return std::nullopt;
                               });
  check(ep.has_value(), "endpoint");
  return {std::move(*ep), addr};
}

bench::peers::ThroughputFigures quic_throughput() {
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 2});
  check(rt.has_value(), "run time");
  // The server is bound first because the client's lookup is built from its id and address. The
  // client offers no ALPNs, as it only dials.
  const Bound server = bind(**rt, 1, {alpn_bytes("bench/1")}, std::nullopt);
  const Bound client = bind(**rt, 2, {}, std::pair{server.endpoint.id(), server.addr});
  auto [dialler, acceptor] = (*rt)->block_on(bench::quic::connect_pair(client.endpoint, server.endpoint, "bench/1"));
  const std::vector<std::uint8_t> piece(kPiece, 0x5a);

  // The counter covers the whole process, so one difference includes both endpoints and the
  // runtime's threads. It is read after connect_pair to leave the handshake out.
  const double cpu0 = bench::peers::process_cpu_seconds();
  const auto t0 = Clock::now();
  auto w = (*rt)->spawn(bench::quic::write_stream(dialler, piece, kTotal, bench::quic::AwaitStop::Yes));
  const std::uint64_t got = (*rt)->block_on(bench::quic::read_stream(acceptor, kPiece));
  // Wall time is taken before the CPU counter is read again, so that reading is not part of it.
  // Both are taken before the join.
  const auto wall = Clock::now() - t0;
  const double cpu = bench::peers::process_cpu_seconds() - cpu0;
  check((*rt)->block_on(w.join()).has_value(), "writer");
  check(got == kTotal, "bytes");
  // The connection goes first, then both endpoints are closed before either is waited for. The
  // waits need rt, so they stay inside this function.
  dialler.close(0, {});
  client.endpoint.close(0, {});
  server.endpoint.close(0, {});
  (*rt)->block_on(client.endpoint.wait_idle());
  (*rt)->block_on(server.endpoint.wait_idle());
  const double secs = std::chrono::duration<double>(wall).count();
  // MB/s is decimal, while CPU time is scaled to a binary GiB: at this kTotal the divisor is 1,
  // and at 4 GiB, 6 CPU seconds would come out as 1.5.
  return bench::peers::ThroughputFigures{kTotal, kTotal / 1e6 / secs, cpu / (kTotal / double(1ull << 30)), {}};
}

}  // namespace

int main() {
  const auto quic = quic_throughput();
  // The peers start only after the QUIC run has returned, since a process-wide CPU counter would
  // charge overlapping work to the wrong transfer.
  const auto tls = bench::peers::tls_tcp_throughput(kTotal);
  // The message argument is evaluated even on success, so error() may be called only when there is
  // no value.
  check(tls.has_value(), tls ? "" : tls.error().c_str());
  const auto tcp = bench::peers::tcp_throughput(kTotal);
  check(tcp.has_value(), tcp ? "" : tcp.error().c_str());
  std::printf("1 GiB one way: TLS 1.3/TCP (%s) %.0f MB/s, %.2f CPU s/GiB; TCP %.0f MB/s, %.2f CPU s/GiB\n",
              tls->cipher.c_str(), tls->mb_per_s, tls->cpu_s_per_gib, tcp->mb_per_s, tcp->cpu_s_per_gib);
  std::printf("QUIC %.0f MB/s, %.2f CPU s/GiB\n", quic.mb_per_s, quic.cpu_s_per_gib);
  const std::string tls_peer = "GnuTLS TLS 1.3/TCP, same cipher";
  bench::record("QUIC one stream, 1 GiB one way", "MB/s", quic.mb_per_s, tls_peer, tls->mb_per_s);
  bench::record("QUIC one stream, 1 GiB one way", "MB/s", quic.mb_per_s, "plain TCP", tcp->mb_per_s);
  // CPU cost improves downwards, so the direction is given explicitly here, unlike in the MB/s
  // records above.
  bench::record("QUIC one stream, CPU per GiB (both sides)", "s/GiB", quic.cpu_s_per_gib, tls_peer, tls->cpu_s_per_gib,
                bench::Better::Lower);
  bench::record("QUIC one stream, CPU per GiB (both sides)", "s/GiB", quic.cpu_s_per_gib, "plain TCP",
                tcp->cpu_s_per_gib, bench::Better::Lower);
  return 0;
}
