// bench-deps: pemu bench_quic_stream
// One stream of the in-process transport carrying 1 GiB from a writer task to a reader task, against the same
// bytes through an AF_UNIX socketpair between two threads, in the same run.
#include "pemu/quic/memory/network.hpp"

#include "base/async/runtime.hpp"
#include "quic_one_stream.hpp"
#include "report.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace pemu::quic;

namespace {

// 2^30 bytes split evenly into 4,096 pieces of kPiece, so the std::min in the socket writer
// shortens a write only after the kernel has taken a partial one.
constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kPiece = 256 * 1024;  // bytes per write and per read, on both sides

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Unlike assert, this runs in every build, so calls with side effects such as socketpair can sit
// inside its argument.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "quic_memory_stream_bench: %s\n", what);
    std::abort();
  }
}

double memory_stream_mbps() {
  auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 2});
  check(rt.has_value(), "run time");
  memory::Network net;
  memory::EndpointConfig config;  // the transport's default windows
  // The ids start zeroed and differ in their first byte, which gives the two endpoints on this
  // network distinct identities.
  RemoteId ida{}, idb{};
  ida[0] = 1;
  idb[0] = 2;
  auto a = net.bind(ida, {}, config);
  // The ALPN listed here has to match the one handed to connect_pair; a lists none, as it is the
  // dialling side.
  auto b = net.bind(idb, {alpn_bytes("bench")}, config);
  check(a.has_value() && b.has_value(), "bind");
  auto [dialler, acceptor] = (*rt)->block_on(bench::quic::connect_pair(*a, *b, "bench"));
  std::vector<std::uint8_t> piece(kPiece, 0x5a);

  auto t0 = std::chrono::steady_clock::now();
  // The writer has to be running before the next line, because block_on holds this thread until
  // the reader is done. piece and dialler are declared outside the task and outlive it, since the
  // join comes before the return.
  auto w = (*rt)->spawn(bench::quic::write_stream(dialler, piece, kTotal, bench::quic::AwaitStop::No));
  const std::uint64_t got = (*rt)->block_on(bench::quic::read_stream(acceptor, kPiece));
  // The clock stops once the reader has returned and before the join, so the writer's wind-down is
  // not counted.
  double secs = seconds_since(t0);
  check((*rt)->block_on(w.join()).has_value(), "writer");
  check(got == kTotal, "bytes");
  // Decimal megabytes, not MiB: 1,073,741,824 bytes in 0.5 s give about 2,147 MB/s.
  return kTotal / secs / 1e6;
}

double socketpair_mbps() {
  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
  // 4 MiB is a request that the kernel may cap, so the socket figure depends on the machine's
  // limits.
  int buf = 4 << 20;
  for (int fd : fds) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  std::vector<std::uint8_t> piece(kPiece, 0x5a);
  auto t0 = std::chrono::steady_clock::now();
  // The lambda captures fds and piece by reference, so the thread must be joined before this
  // function returns.
  std::thread w([&] {
    for (std::size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::write(fds[0], piece.data(), std::min(kPiece, kTotal - sent));
      check(n > 0, "socket write");
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
  });
  std::vector<std::uint8_t> in(kPiece);
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fds[1], in.data(), in.size());
    check(n >= 0, "socket read");
    // End of stream shows up as 0 only after the writer has shut down its sending side and the
    // buffered bytes are drained. Without that shutdown the read would block, as fds[0] stays open
    // until after the join.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  double secs = seconds_since(t0);
  w.join();
  ::close(fds[0]);
  ::close(fds[1]);
  check(got == kTotal, "socket bytes");
  return kTotal / secs / 1e6;
}

}  // namespace

int main() {
  double ours = memory_stream_mbps();
  double peer = socketpair_mbps();
  std::printf("1 GiB through one stream: in-memory transport %.0f MB/s, AF_UNIX socketpair %.0f MB/s (%.2fx)\n", ours,
              peer, ours / peer);
  bench::record("in-memory stream, 1 GiB one way", "MB/s", ours, "AF_UNIX socketpair, two threads", peer,
                bench::Better::Higher);
  return 0;
}
