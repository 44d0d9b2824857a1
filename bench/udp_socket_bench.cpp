// bench-deps: pemu bench_tls_peer
// The UDP socket one way over loopback: batched sends with GSO, receives with GRO, and each turned off, at 1452-
// and 1200-byte payloads, against one sendto and one recvfrom per datagram, in the same run. The sender keeps at
// most a window of bytes in flight (an in-process count of what the receiver took), so that figures are
// delivered bytes, and reports what was lost.
#include "pemu/quic/udp/udp_socket.hpp"

#include "report.hpp"
#include "tls_tcp_peer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace pemu::quic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kTotal = std::uint64_t{512} << 20;
constexpr std::uint64_t kWindow = 2 << 20;
constexpr std::size_t kRun = 32;  // datagrams per send_batch transmit (one GSO send)

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "udp_socket_bench: %s\n", what);
    std::abort();
  }
}

struct Figures {
  double mb_per_s = 0;
  double cpu_s_per_gib = 0;
  double lost = 0;  // share of the datagrams sent
};

// Counts what the receiver took; a 1-byte datagram ends the run.
struct Counter {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> done{false};
};

// Sends kTotal bytes in datagrams of `payload` through `send_run` (which sends `count` datagrams of a run buffer),
// keeping at most kWindow bytes beyond what the receiver took; waits no longer than 2 ms for the receiver (the
// rest counts as lost). Then ends the receiver and returns the figures.
Figures drive(std::size_t payload, Counter& counter, const std::function<void(std::size_t count)>& send_run,
              const std::function<void()>& send_end) {
  const double cpu0 = bench::peers::process_cpu_seconds();
  const auto t0 = Clock::now();
  std::uint64_t sent = 0;
  while (sent < kTotal) {
    const auto wait_from = Clock::now();
    while (sent - counter.bytes.load(std::memory_order_acquire) > kWindow &&
           Clock::now() - wait_from < std::chrono::milliseconds(2)) {
    }
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, (kTotal - sent) / payload + 1));
    send_run(count);
    sent += count * payload;
  }
  while (!counter.done.load()) {
    send_end();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = bench::peers::process_cpu_seconds() - cpu0;
  const double got = static_cast<double>(counter.bytes.load());
  return {got / 1e6 / secs, cpu / (got / double(1ull << 30)), 1.0 - got / static_cast<double>(sent)};
}

Figures ours(std::size_t payload, bool gso, bool gro) {
  auto rx = open_udp(ipv4_addr(127, 0, 0, 1, 0), {.gso = gso, .gro = gro});
  auto tx = open_udp(ipv4_addr(127, 0, 0, 1, 0), {.gso = gso, .gro = gro});
  check(rx.has_value() && tx.has_value(), "udp socket");
  Counter counter;
  std::thread receiver([&] {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::vector<Datagram> batch;
          for (;;) {
            batch.clear();
            if (!co_await (*rx)->recv(batch, 64)) co_return;
            std::uint64_t n = 0;
            for (const Datagram& d : batch) {
              if (d.data.size() == 1) {
                counter.bytes.fetch_add(n);
                counter.done = true;
                co_return;
              }
              n += d.data.size();
            }
            counter.bytes.fetch_add(n, std::memory_order_release);
          }
        },
        asio::detached);
    io.run();
  });
  std::vector<std::uint8_t> run(kRun * payload, 0x5a);
  const SocketAddr to = (*rx)->local_addr();
  const std::uint8_t end = 1;
  const Figures f = drive(
      payload, counter,
      [&](std::size_t count) {
        const Transmit t{to, {run.data(), count * payload}, payload};
        (void)(*tx)->send_batch({&t, 1});
      },
      [&] {
        (void)(*tx)->send(to, {&end, 1});
      });
  receiver.join();
  return f;
}

// The peer: plain blocking sendto and recvfrom, one datagram each, on sockets with the same buffers.
Figures one_by_one(std::size_t payload) {
  auto make = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buf = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    return fd;
  };
  const int rx = make(), tx = make();
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  Counter counter;
  std::thread receiver([&] {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = ::recvfrom(rx, buf.data(), buf.size(), 0, nullptr, nullptr);
      if (n == 1) break;
      if (n > 0) counter.bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
    }
    counter.done = true;
  });
  std::vector<std::uint8_t> datagram(payload, 0x5a);
  const std::uint8_t end = 1;
  const Figures f = drive(
      payload, counter,
      [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
          ::sendto(tx, datagram.data(), payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
      },
      [&] { ::sendto(tx, &end, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to); });
  receiver.join();
  ::close(rx);
  ::close(tx);
  return f;
}

void report(const char* name, const Figures& f) {
  std::printf("  %-34s %6.0f MB/s  %5.2f CPU s/GiB  lost %.2f%%\n", name, f.mb_per_s, f.cpu_s_per_gib, 100 * f.lost);
}

}  // namespace

int main() {
  std::printf("UDP one way on loopback, %llu MiB, window %llu KiB (GSO in this kernel: %s)\n",
              static_cast<unsigned long long>(kTotal >> 20), static_cast<unsigned long long>(kWindow >> 10),
              kernel_has_udp_gso() ? "yes" : "no");
  const Figures peer = one_by_one(kEthernetPayload);
  const Figures all = ours(kEthernetPayload, true, true);
  const Figures no_gro = ours(kEthernetPayload, true, false);
  const Figures batches = ours(kEthernetPayload, false, false);
  const Figures small = ours(kMinPathPayload, true, true);
  const Figures peer_small = one_by_one(kMinPathPayload);
  report("sendto/recvfrom, 1452 B", peer);
  report("sendto/recvfrom, 1200 B", peer_small);
  report("GSO + GRO, 1452 B", all);
  report("GSO, no GRO, 1452 B", no_gro);
  report("sendmmsg/recvmmsg only, 1452 B", batches);
  report("GSO + GRO, 1200 B", small);
  const char* peer_name = "one sendto/recvfrom per datagram, 1452 B";
  bench::record("UDP socket, GSO + GRO, 1452 B", "MB/s", all.mb_per_s, peer_name, peer.mb_per_s);
  bench::record("UDP socket, GSO without GRO, 1452 B", "MB/s", no_gro.mb_per_s, peer_name, peer.mb_per_s);
  bench::record("UDP socket, mmsg batches alone, 1452 B", "MB/s", batches.mb_per_s, peer_name, peer.mb_per_s);
  bench::record("UDP socket, GSO + GRO, 1200 B", "MB/s", small.mb_per_s, "one sendto/recvfrom per datagram, 1200 B",
                peer_small.mb_per_s);
  bench::record("UDP socket, GSO + GRO, 1452 B, CPU", "s/GiB", all.cpu_s_per_gib, peer_name, peer.cpu_s_per_gib,
                bench::Better::Lower);
  return 0;
}
