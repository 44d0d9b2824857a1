// Tests for the UDP socket on loopback: batches with and without GSO and GRO, destinations, ECN bits, oversized
// datagrams, errors, cancellation.
#include "pemu/quic/udp/udp_socket.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace pemu::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The i >> 8 term breaks the repeat that i * 7 alone would have every 256 bytes, so data shifted
// by a multiple of 256 does not compare equal. With seed 1, byte 0 is 131 and byte 256 is 1924 mod
// 256 = 132.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 8));
  return b;
}

// Sets just the last address byte, relying on a default SocketAddr being all zero, which gives
// ::1. Port 0 lets the system pick one when binding.
SocketAddr ipv6_loopback(std::uint16_t port) {
  SocketAddr a;
  a.ip[15] = 1;
  a.port = port;
  return a;
}

// A failed open marks the running test as failed but does not end it, since a fatal assertion
// cannot be used in a function that returns a value; the caller then gets null.
std::unique_ptr<UdpSocket> open(const SocketAddr& addr, UdpOptions o = {}) {
  auto s = open_udp(addr, o);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Receives until `want` datagrams arrived, `max` per call; nothing more arrives if the bound of 10 s passes
// (a failure, not a timing check).
std::vector<Datagram> receive(DatagramSocket& s, std::size_t want, std::size_t max = 32) {
  asio::io_context io;
  std::vector<Datagram> got;
  // Joins the timer to the coroutine: the timer's handler emits, and the slot bound at co_spawn
  // passes it to the pending recv, which ends with an error and so leaves the loop.
  asio::cancellation_signal cancel;
  asio::steady_timer bound(io, std::chrono::seconds(10));
  // When the coroutine finishes first it cancels the timer, and this handler runs with an error
  // set, so nothing is emitted.
  bound.async_wait([&](std::error_code ec) {
    if (!ec) cancel.emit(asio::cancellation_type::terminal);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (got.size() < want) {
          // recv appends to `got` and returns how many it added; the size before the call is what
          // that count is checked against.
          const std::size_t before = got.size();
          auto n = co_await s.recv(got, max);
          if (!n) break;
          EXPECT_EQ(*n, got.size() - before);
          EXPECT_GE(*n, 1u);
          EXPECT_LE(*n, max);
        }
        // Without this, io.run() would stay busy until the 10 s timer expired, even after
        // everything had arrived.
        bound.cancel();
      },
      asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  io.run();
  // Also catches a surplus: the last call may take up to `max` datagrams, so a duplicate already
  // queued pushes the size past `want`.
  EXPECT_EQ(got.size(), want);
  return got;
}

// A batch with every shape: single datagrams from empty to full size, segmented runs with a short tail, an exact
// multiple, a single segment, and ECN marks.
struct Batch {
  // Kept beside the transmits built from them, so the bytes live as long as the batch does.
  std::vector<Bytes> buffers;
  std::vector<Transmit> transmits;
  std::vector<Bytes> datagrams;  // what should arrive, in order
  // One mark per entry of `datagrams`, not per transmit: each segment of a run is expected to
  // carry its run's mark.
  std::vector<std::uint8_t> ecn;
};

// Builds the input and works out independently what a receiver should see. The ten shapes give 1 +
// 1 + 1 + 1 + 101 + 64 + 1 + 1 + 1 + 3 = 175 datagrams.
Batch every_shape(const SocketAddr& to) {
  Batch b;
  struct Shape {
    std::size_t bytes, segment;
    std::uint8_t ecn;
  };
  // A segment of 0 means one datagram whatever its size. The two long runs, 145217 and 76800
  // bytes, exceed what a single UDP send can carry, so a segmenting sender has to cut them into
  // several. The 3000-byte datagram is larger than an Ethernet payload yet below the default
  // max_datagram of 4096.
  const Shape shapes[] = {{0, 0, 0},
                          {1, 0, 0},
                          {1200, 0, 2},
                          {1452, 0, 0},
                          {1452 * 100 + 17, 1452, 2},
                          {1200 * 64, 1200, 0},
                          {1452, 1452, 1},
                          {700, 1452, 0},
                          {3000, 0, 0},
                          {1000 * 3, 1000, 0}};
  std::uint8_t seed = 1;
  // A seed of its own for each buffer makes datagrams from different transmits differ in content,
  // so a mix-up between them shows.
  for (const Shape& s : shapes) b.buffers.push_back(pattern(s.bytes, seed++));
  for (std::size_t i = 0; i < std::size(shapes); ++i) {
    const Shape& s = shapes[i];
    const Bytes& buf = b.buffers[i];
    b.transmits.push_back({to, buf, s.segment, s.ecn});
    // The size of each piece cut below. For 145217 bytes in segments of 1452 that is 100 full
    // pieces and a tail of 17; 700 bytes with the same segment give one piece of 700.
    const std::size_t step = s.segment == 0 ? std::max<std::size_t>(buf.size(), 1) : s.segment;
    std::size_t off = 0;
    // The body runs once before the test, so the empty buffer still yields its one empty datagram.
    do {
      const std::size_t n = std::min(step, buf.size() - off);
      b.datagrams.emplace_back(buf.begin() + off, buf.begin() + off + n);
      b.ecn.push_back(s.ecn);
      off += n;
    } while (off < buf.size());
  }
  return b;
}

// What the test asks for, not what it gets: the kernel may lack either feature, and the datagrams
// must come out the same. The name becomes the test's suffix, so it must be unique and hold just
// letters, digits and underscores.
struct PathCase {
  const char* name;
  bool gso, gro;
};

class UdpPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(UdpPaths, BatchesRoundTripByteForByteWithDestinationAndEcn) {
  const PathCase c = GetParam();
  // Port 0 gives each socket a free port, so the real addresses have to be read back with
  // local_addr().
  for (const SocketAddr& any : {ipv4_addr(127, 0, 0, 1, 0), ipv6_loopback(0)}) {
    auto rx = open(any, {.gso = c.gso, .gro = c.gro});
    auto tx = open(any, {.gso = c.gso, .gro = c.gro});
    ASSERT_TRUE(rx && tx);
    if (c.gso) {
      EXPECT_EQ(tx->features().gso, kernel_has_udp_gso());
    }
    EXPECT_FALSE(!c.gso && tx->features().gso);
    const Batch b = every_shape(rx->local_addr());
    // Nobody reads until the whole batch is sent, so all 175 datagrams, 232822 bytes of payload,
    // must fit in the receive buffer. The count returned is of transmits (10), not datagrams.
    auto sent = tx->send_batch(b.transmits);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, b.transmits.size());
    const auto got = receive(*rx, b.datagrams.size());
    ASSERT_EQ(got.size(), b.datagrams.size());
    // Compared by position: loopback must keep the order, and coalesced runs must be split back in
    // sequence.
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].data, b.datagrams[i]) << "datagram " << i;
      EXPECT_EQ(got[i].source, tx->local_addr());
      EXPECT_EQ(got[i].destination, rx->local_addr()) << got[i].destination.to_string();
      EXPECT_EQ(got[i].ecn, b.ecn[i]) << "datagram " << i;
    }
  }
}

// With GRO, one read from the kernel can bring more datagrams than the caller's limit of 7; the
// rest must be kept for later calls, in order. Forty datagrams take at least six calls, five of 7
// and one of 5.
TEST_P(UdpPaths, RunsLongerThanTheCallersBatchCarryOver) {
  const PathCase c = GetParam();
  auto rx = open(ipv4_addr(127, 0, 0, 1, 0), {.gso = c.gso, .gro = c.gro});
  auto tx = open(ipv4_addr(127, 0, 0, 1, 0), {.gso = c.gso, .gro = c.gro});
  const Bytes run = pattern(1452 * 40, 9);
  const Transmit t{rx->local_addr(), run, 1452};
  ASSERT_EQ(tx->send_batch({&t, 1}).value_or(0), 1u);
  const auto got = receive(*rx, 40, 7);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].data, Bytes(run.begin() + i * 1452, run.begin() + (i + 1) * 1452)) << "datagram " << i;
  }
}

TEST_P(UdpPaths, OversizedDatagramsAreDroppedAndCounted) {
  const PathCase c = GetParam();
  auto rx = open(ipv4_addr(127, 0, 0, 1, 0), {.gso = c.gso, .gro = c.gro, .max_datagram = 1500});
  auto tx = open(ipv4_addr(127, 0, 0, 1, 0), {.gso = c.gso, .gro = c.gro});
  // One byte over the limit of 1500, one exactly at it, and a run whose three segments are each
  // over it.
  const Bytes big = pattern(1501, 1), small = pattern(100, 2), run = pattern(1600 * 3, 3), edge = pattern(1500, 4);
  const Transmit ts[] = {
      {rx->local_addr(), big}, {rx->local_addr(), run, 1600}, {rx->local_addr(), edge}, {rx->local_addr(), small}};
  ASSERT_EQ(tx->send_batch(ts).value_or(0), 4u);
  // The small datagram goes last, so once it has arrived the larger ones ahead of it have been
  // dealt with and the counter is final.
  const auto got = receive(*rx, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, edge);
  EXPECT_EQ(got[1].data, small);
  // One for `big` and three for `run`: segments count singly, even if they came in coalesced.
  EXPECT_EQ(rx->oversized(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Udp, UdpPaths,
                         ::testing::Values(PathCase{"gso_gro", true, true}, PathCase{"plain", false, false},
                                           PathCase{"gso_only", true, false}, PathCase{"gro_only", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpSocket, GsoAndPlainSendersDeliverTheSameDatagrams) {
  auto rx = open(ipv4_addr(127, 0, 0, 1, 0));
  auto gso = open(ipv4_addr(127, 0, 0, 1, 0), {.gso = true});
  auto plain = open(ipv4_addr(127, 0, 0, 1, 0), {.gso = false});
  const Batch b = every_shape(rx->local_addr());
  ASSERT_EQ(gso->send_batch(b.transmits).value_or(0), b.transmits.size());
  // Drained before the plain sender starts, so the two batches cannot mix in the shared receiver.
  const auto first = receive(*rx, b.datagrams.size());
  ASSERT_EQ(plain->send_batch(b.transmits).value_or(0), b.transmits.size());
  const auto second = receive(*rx, b.datagrams.size());
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].data, second[i].data);
    EXPECT_EQ(first[i].ecn, second[i].ecn);
  }
}

TEST(UdpSocket, AWildcardSocketReportsEachDatagramsOwnDestination) {
  // Bound to no particular address, the socket cannot take a datagram's destination from its own
  // local address; it must come with each datagram.
  auto rx = open(SocketAddr{});  // [::]:0, both families
  const std::uint16_t port = rx->local_addr().port;
  auto tx4 = open(ipv4_addr(127, 0, 0, 1, 0));
  auto tx6 = open(ipv6_loopback(0));
  const Bytes a = pattern(10, 1), b = pattern(20, 2);
  ASSERT_TRUE(tx4->send(ipv4_addr(127, 0, 0, 1, port), a));
  // Each datagram is received before the next is sent, which fixes which sender `first` and
  // `second` belong to.
  const auto first = receive(*rx, 1);
  ASSERT_TRUE(tx6->send(ipv6_loopback(port), b));
  const auto second = receive(*rx, 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].destination, ipv4_addr(127, 0, 0, 1, port)) << first[0].destination.to_string();
  EXPECT_EQ(first[0].source, tx4->local_addr());
  EXPECT_EQ(second[0].destination, ipv6_loopback(port)) << second[0].destination.to_string();
  EXPECT_EQ(second[0].source, tx6->local_addr());
  EXPECT_NE(rx->local_addr(), first[0].destination);
}

TEST(UdpSocket, AGsoSendTheKernelRefusesFallsBackToOneDatagramEach) {
  if (!kernel_has_udp_gso()) GTEST_SKIP() << "this kernel has no UDP GSO";
  auto rx = open(ipv4_addr(127, 0, 0, 1, 0));
  auto tx = open(ipv4_addr(127, 0, 0, 1, 0));
  // Without UDP checksums the kernel refuses segmentation offload (as a device without it would).
  const int one = 1;
  ASSERT_EQ(::setsockopt(tx->native_handle(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
  // Setting the option changes nothing yet: the refusal shows up on the first segmented send,
  // after which the socket stops reporting GSO.
  ASSERT_TRUE(tx->features().gso);
  const Batch b = every_shape(rx->local_addr());
  ASSERT_EQ(tx->send_batch(b.transmits).value_or(0), b.transmits.size());
  EXPECT_FALSE(tx->features().gso);
  // Expecting exactly the batch's datagrams in order checks that the fallback neither loses nor
  // repeats segments of the refused run.
  const auto got = receive(*rx, b.datagrams.size());
  ASSERT_EQ(got.size(), b.datagrams.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, b.datagrams[i]) << "datagram " << i;
}

TEST(UdpSocket, SendErrorsAreValues) {
  auto rx = open(ipv4_addr(127, 0, 0, 1, 0));
  auto tx = open(ipv4_addr(127, 0, 0, 1, 0));
  const Bytes too_big(70000, 1), fine = pattern(10, 1);
  // A datagram beyond UDP's limit, alone and behind one that goes.
  EXPECT_EQ(tx->send(rx->local_addr(), too_big).error(), std::errc::message_size);
  // A failure on the first transmit is returned as the error; a later one ends the batch and
  // returns how many went before it. In `second_fails` that is 1, and the third transmit is not
  // sent.
  const Transmit first_fails[] = {{rx->local_addr(), too_big}, {rx->local_addr(), fine}};
  EXPECT_EQ(tx->send_batch(first_fails).error(), std::errc::message_size);
  const Transmit second_fails[] = {{rx->local_addr(), fine}, {rx->local_addr(), too_big}, {rx->local_addr(), fine}};
  EXPECT_EQ(tx->send_batch(second_fails).value_or(99), 1u);
  // An IPv4 address on an IPv6-only destination family mismatch is not possible here; port 0 is refused.
  EXPECT_FALSE(tx->send(ipv4_addr(127, 0, 0, 1, 0), fine));
  // Of all the sends above, one datagram went out. A second one already queued would be picked up
  // by the same call and fail the size check in receive().
  EXPECT_EQ(receive(*rx, 1).at(0).data, fine);
}

TEST(UdpSocket, BuffersAndPayloadAreReported) {
  auto s = open(ipv4_addr(127, 0, 0, 1, 0));
  const UdpFeatures f = s->features();
  // Linux reads back twice what it granted; at least the default 208 KiB cap is always granted.
  EXPECT_GE(f.recv_buffer, 2 * 212992);
  EXPECT_GE(f.send_buffer, 2 * 212992);
  EXPECT_EQ(s->max_payload(), kEthernetPayload);
  // 64 KiB is below the system's cap, so the grant is exact and reads back doubled, as 131072.
  auto small = open(ipv4_addr(127, 0, 0, 1, 0), {.buffer_bytes = 64 << 10, .payload = kMinPathPayload});
  EXPECT_EQ(small->features().recv_buffer, 2 * (64 << 10));
  EXPECT_EQ(small->max_payload(), kMinPathPayload);
  // The plain bind keeps the defaults.
  auto plain = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->max_payload(), kEthernetPayload);
}

TEST(UdpSocket, PayloadToADestinationFollowsItsRoute) {
  auto s = open(ipv4_addr(127, 0, 0, 1, 0));
  // The result is the smaller of the socket's own payload and what the route allows, so a low
  // setting holds on loopback too.
  auto small = open(ipv4_addr(127, 0, 0, 1, 0), {.payload = kMinPathPayload});
  // Loopback carries far more than an Ethernet path: the socket's own limit holds.
  EXPECT_EQ(s->max_payload_to(ipv4_addr(127, 0, 0, 1, 4433)), kEthernetPayload);
  // Asked of a socket bound to an IPv4 address: the destination's family decides which route and
  // header sizes count.
  EXPECT_EQ(s->max_payload_to(ipv6_loopback(4433)), kEthernetPayload);
  EXPECT_EQ(small->max_payload_to(ipv4_addr(127, 0, 0, 1, 4433)), kMinPathPayload);
}

// In a network namespace of its own whose loopback has an MTU of `mtu`: what a socket there allows to 127.0.0.1
// and ::1, as "v4 v6"; empty when the namespace cannot be made (no privilege).
std::string payloads_under_mtu(int mtu) {
  // Carries the child's answer back, as the child shares no memory with the test after the fork.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  // Changing namespace in a child leaves the test process, and the sockets of the other tests, in
  // the original network.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Stays empty if any step below fails; the parent then reads nothing, which is how the caller
    // learns that the namespace was not available.
    std::string out;
    if (::unshare(CLONE_NEWNET) == 0) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq ifr{};
      // The zeroed struct and the length of IFNAMSIZ - 1 keep the name terminated.
      std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
      ifr.ifr_mtu = mtu;
      // The MTU must be handed over before the flags are written: ifr_mtu and ifr_flags share
      // storage in a union.
      const bool mtu_set = ::ioctl(fd, SIOCSIFMTU, &ifr) == 0;
      ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
      if (mtu_set && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0) {
        if (auto s = open_udp(ipv4_addr(127, 0, 0, 1, 0))) {
          out = std::to_string((*s)->max_payload_to(ipv4_addr(127, 0, 0, 1, 4433))) + " " +
                std::to_string((*s)->max_payload_to(ipv6_loopback(4433)));
        }
      }
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Reading ends when every copy of the pipe's write end is closed: the parent's own was closed
  // just above, the child's goes when it exits.
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  // Filled in but not examined; the wait is there to reap the child, whose output already tells
  // success from failure.
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// The second call shows the lower bound: 1100 less 28 would be 1072, which is raised to 1200.
TEST(UdpSocket, ARouteWithASmallerMtuGetsSmallerPayloads) {
  const std::string got = payloads_under_mtu(1400);
  if (got.empty()) GTEST_SKIP() << "needs a network namespace of its own (CAP_SYS_ADMIN)";
  // 1400 less the IPv4 and UDP headers (28), less the IPv6 and UDP headers (48).
  EXPECT_EQ(got, "1372 1352");
  // Below QUIC's minimum the minimum stays: the kernel fragments what the route cannot carry whole. (IPv6 needs
  // 1280 and leaves such a link: only the IPv4 figure counts.)
  EXPECT_EQ(payloads_under_mtu(1100).substr(0, 5), "1200 ");
}

TEST(UdpSocket, AWaitingReceiveCanBeCancelled) {
  auto s = open(ipv4_addr(127, 0, 0, 1, 0));
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::vector<Datagram> got;
  auto result = asio::co_spawn(io, s->recv(got, 8), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Runs the task up to its wait on the empty socket, so that the signal meets a receive that is
  // really waiting.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  // The cancellation comes back as an error value inside the result; had it been thrown, get()
  // would rethrow it here.
  const auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), asio::error::operation_aborted);
  EXPECT_TRUE(got.empty());
}

TEST(UdpSocket, DefaultBatchSendSplitsSegments) {
  // A socket without a batch send of its own gets the default: each segment through send().
  struct Recorder final : DatagramSocket {
    std::vector<Bytes> sent;
    asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>&, std::size_t) override {
      co_return std::unexpected(std::make_error_code(std::errc::not_connected));
    }
    std::expected<void, std::error_code> send(const SocketAddr&, std::span<const std::uint8_t> d) override {
      // The limit lies between the largest segment, 1452, and the 3000-byte datagram, so the ninth
      // transmit is the first to fail.
      if (d.size() > 2000) return std::unexpected(std::make_error_code(std::errc::message_size));
      // Copied, because the span need not stay valid after the call.
      sent.emplace_back(d.begin(), d.end());
      return {};
    }
    SocketAddr local_addr() const override { return {}; }
  } r;
  const Batch b = every_shape({});
  // every_shape's ninth transmit is one 3000-byte datagram: the default stops there.
  auto n = r.send_batch(b.transmits);
  ASSERT_TRUE(n);
  // Counts whole transmits. Those eight make 171 datagrams, the 101 and 64 of the two long runs
  // among them.
  EXPECT_EQ(*n, 8u);
  // Keeps the index in the loop below within `datagrams`.
  ASSERT_GE(b.datagrams.size(), r.sent.size());
  for (std::size_t i = 0; i < r.sent.size(); ++i) EXPECT_EQ(r.sent[i], b.datagrams[i]);
  EXPECT_EQ(r.max_payload(), kMinPathPayload);
}

}  // namespace
}  // namespace pemu::quic
