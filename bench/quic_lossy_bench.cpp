// bench-deps: pemu pemu_testing bench_quic_stream
// Congestion control on a bad link: 4 MiB one way on one QUIC stream through the lossy socket at both ends (50 ms
// each way, 10% of the datagrams lost each way) against the same bytes on the same link without loss, under CUBIC
// and under BBR; BBR against CUBIC on that link and on clean loopback (256 MiB), in the same run.
#include "pemu/quic/net/adapter.hpp"
#include "pemu/quic/udp/udp_socket.hpp"
#include "pemu/testing/lossy_socket.hpp"

#include "base/async/runtime.hpp"
#include "quic_one_stream.hpp"
#include "report.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace pemu::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Times one-way bulk transfers, with a fresh run time and pair of endpoints for each, and pairs
// the results so that loss and congestion control can be judged separately. For each congestion
// control main calls transfer on the delayed link without loss, on the delayed link with loss, and
// on plain loopback. transfer sets up both ends through bind, connects them, spawns a writer and
// runs the reader to the end of the stream. Both ends get the same Link and congestion control.
constexpr std::uint64_t kLinkBytes = 4 << 20;
constexpr std::uint64_t kLoopbackBytes = 256 << 20;
constexpr std::size_t kPiece = 256 << 10;

using bench::quic::check;

base::crypto::ed25519::Seed seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return base::crypto::ed25519::Seed(s);
}

// The link both sockets receive through; nullopt: plain loopback.
struct Link {
  double loss;
  std::chrono::milliseconds one_way;
};

struct Bound {
  Endpoint endpoint;
  SocketAddr addr;
};

Bound bind(base::async::Runtime& rt, std::uint8_t key, CongestionControl cc, std::optional<Link> link,
           std::vector<Bytes> alpns, std::optional<std::pair<RemoteId, SocketAddr>> known) {
  auto socket = open_udp(ipv4_addr(127, 0, 0, 1, 0));
  check(socket.has_value(), "udp socket");
  // Taken before the socket is moved away; port 0 was requested, so the real port is known only
  // once the socket is bound.
  const SocketAddr addr = (*socket)->local_addr();
  std::unique_ptr<DatagramSocket> s = std::move(*socket);
  if (link) {
    const auto d = std::chrono::duration_cast<std::chrono::microseconds>(link->one_way);
    // Equal minimum and maximum delays leave no jitter. The key number doubles as the seed, so the
    // two ends start from different but fixed seeds.
    s = testing::lossy(std::move(s), {.drop = link->loss, .delay = 1.0, .delay_max = d, .delay_min = d, .seed = key});
  }
  net::EndpointConfig config;
  config.key = seed(key);
  config.alpns = std::move(alpns);
  // Above the 4 MiB sent over the delayed link, so this window does not hold the sender back
  // there. The 256 MiB loopback run exceeds it and needs the reader to keep draining.
  config.transport.stream_receive_window = 16 << 20;
  config.transport.receive_window = 32 << 20;
  config.transport.congestion_control = cc;
  auto ep = net::bind_endpoint(rt.handle(), std::move(s), std::move(config),
                               [known](const RemoteId& id) -> std::optional<SocketAddr> {
                                 // Answers for the one peer in known, which is captured by value
                                 // because the parameter is gone once bind returns. The server
                                 // passes nullopt and so resolves nobody.
                                 if (known && known->first == id) return known->second;
                                 return std::nullopt;
                               });
  check(ep.has_value(), "endpoint");
  return {std::move(*ep), addr};
}

// Seconds from the first write until the reader has every byte (the handshake is not timed).
double transfer(CongestionControl cc, std::optional<Link> link, std::uint64_t total) {
  // Declared before the endpoints so that it is destroyed after them.
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 2});
  check(rt.has_value(), "run time");
  const Bound server = bind(**rt, 1, cc, link, {alpn_bytes("bench/1")}, std::nullopt);
  const Bound client = bind(**rt, 2, cc, link, {}, std::pair{server.endpoint.id(), server.addr});
  auto [dialler, acceptor] = (*rt)->block_on(bench::quic::connect_pair(client.endpoint, server.endpoint, "bench/1"));
  const std::vector<std::uint8_t> piece(kPiece, 0x5a);
  const auto t0 = Clock::now();
  auto w = (*rt)->spawn(bench::quic::write_stream(dialler, piece, total, bench::quic::AwaitStop::No));
  const std::uint64_t got = (*rt)->block_on(bench::quic::read_stream(acceptor, kPiece));
  // Stopped before the writer is joined, so its wind-down is not counted.
  const auto wall = Clock::now() - t0;
  check((*rt)->block_on(w.join()).has_value(), "writer");
  check(got == total, "bytes");
  // Connections close first, then the endpoints, and both endpoints are driven until idle while
  // the run time still exists.
  dialler.close(0, {});
  acceptor.close(0, {});
  client.endpoint.close(0, {});
  server.endpoint.close(0, {});
  (*rt)->block_on(client.endpoint.wait_idle());
  (*rt)->block_on(server.endpoint.wait_idle());
  return std::chrono::duration<double>(wall).count();
}

const char* name(CongestionControl cc) { return cc == CongestionControl::Bbr ? "BBR" : "CUBIC"; }

}  // namespace

int main() {
  const Link lossy{0.10, 50ms};
  // Still goes through the lossy wrapper with the same 50 ms, so it differs from the lossy link in
  // loss alone; nullopt would skip the wrapper.
  const Link clean{0.0, 50ms};
  struct Figures {
    double lossy_s, clean_s, loopback_mb_s;
  };
  Figures f[2];
  // Index 0 is CUBIC and 1 is BBR; the last three records rely on this order.
  const CongestionControl ccs[2] = {CongestionControl::Cubic, CongestionControl::Bbr};
  for (int i = 0; i < 2; ++i) {
    f[i].clean_s = transfer(ccs[i], clean, kLinkBytes);
    f[i].lossy_s = transfer(ccs[i], lossy, kLinkBytes);
    // Megabytes here are 10^6 bytes: 256 MiB is 268.4 MB, so a transfer of 2 s gives 134.2 MB/s.
    f[i].loopback_mb_s = kLoopbackBytes / 1e6 / transfer(ccs[i], std::nullopt, kLoopbackBytes);
    std::printf("%s: 4 MiB, 50 ms each way: %.2f s at 0%% loss, %.2f s at 10%% loss (%.1fx); loopback %.0f MB/s\n",
                name(ccs[i]), f[i].clean_s, f[i].lossy_s, f[i].lossy_s / f[i].clean_s, f[i].loopback_mb_s);
  }
  for (int i = 0; i < 2; ++i) {
    const std::string figure = std::string("QUIC 4 MiB, 50 ms each way, 10% loss, ") + name(ccs[i]);
    bench::record(figure, "s", f[i].lossy_s, "same link, 0% loss", f[i].clean_s, bench::Better::Lower);
  }
  bench::record("QUIC 4 MiB, 50 ms each way, 10% loss, BBR", "s", f[1].lossy_s, "CUBIC", f[0].lossy_s,
                bench::Better::Lower);
  bench::record("QUIC 4 MiB, 50 ms each way, 0% loss, BBR", "s", f[1].clean_s, "CUBIC", f[0].clean_s,
                bench::Better::Lower);
  bench::record("QUIC 256 MiB one stream, loopback, BBR", "MB/s", f[1].loopback_mb_s, "CUBIC", f[0].loopback_mb_s);
  return 0;
}
