// Connection lifetimes over QUIC on loopback: idle timeout, keep-alive, a peer process killed outright, the
// endpoint's close waiting for its connections, and the transport defaults.
#include "pemu/quic/net/adapter.hpp"
#include "pemu/quic/net/core.hpp"
#include "pemu/testing/quic_transport.hpp"

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/testing/co_assert.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pemu::quic::net {
namespace {

using base::async::testing::first_of;
using base::async::testing::make_runtime;
using namespace std::chrono_literals;

// A bound on waits that a working transport ends much sooner; it only keeps a broken one from hanging the run.
constexpr auto kWatchdog = 60s;

asio::awaitable<void> pause(std::chrono::milliseconds d) { co_await base::async::steady_clock().sleep(d); }

// How `c` ended, or nothing when the watchdog ran out first.
asio::awaitable<std::optional<ConnectionError>> closed_within_watchdog(const Connection& c) {
  std::optional<ConnectionError> seen;
  auto wait_closed = [&]() -> asio::awaitable<void> { seen = co_await c.closed(); };
  auto closing = wait_closed();
  auto watchdog = pause(std::chrono::duration_cast<std::chrono::milliseconds>(kWatchdog));
  const int winner = co_await first_of(std::move(closing), std::move(watchdog));
  if (winner != 0) co_return std::nullopt;
  co_return seen;
}

// A socket that loses the next `n` datagrams it receives once armed, and passes everything else; or whose
// receive fails from the next datagram on.
class GateSocket : public DatagramSocket {
 public:
  explicit GateSocket(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
  void drop_next(int n) { to_drop_ = n; }
  void fail_receives() { failing_ = true; }
  int dropped() const { return dropped_; }

  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                    std::size_t max) override {
    for (;;) {
      const std::size_t before = out.size();
      auto n = co_await inner_->recv(out, max);
      if (!n) co_return n;
      if (failing_) co_return std::unexpected(std::make_error_code(std::errc::network_down));
      std::size_t kept = before;
      for (std::size_t i = before; i < out.size(); ++i) {
        if (to_drop_ > 0) {
          --to_drop_;
          ++dropped_;
          continue;
        }
        if (kept != i) out[kept] = std::move(out[i]);
        ++kept;
      }
      out.resize(kept);
      if (kept > before) co_return kept - before;
    }
  }
  std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) override {
    return inner_->send(to, data);
  }
  SocketAddr local_addr() const override { return inner_->local_addr(); }

 private:
  std::unique_ptr<DatagramSocket> inner_;
  std::atomic<int> to_drop_ = 0;
  std::atomic<int> dropped_ = 0;
  std::atomic<bool> failing_ = false;
};

// Two endpoints with the given settings on loopback, found by id; the acceptor's socket goes through a gate.
struct Pair {
  explicit Pair(base::async::Runtime& rt, TransportSettings t = {}) : rt(rt) {
    for (int i = 0; i < 2; ++i) {
      auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
      EXPECT_TRUE(socket);
      dir->emplace(testing::test_id(static_cast<std::uint8_t>(i + 1)), (*socket)->local_addr());
      if (i == 1) {
        auto gated = std::make_unique<GateSocket>(std::move(*socket));
        gate = gated.get();
        *socket = std::move(gated);
      }
      EndpointConfig config;
      config.key = testing::test_seed(static_cast<std::uint8_t>(i + 1));
      config.alpns = {alpn_bytes("life/1")};
      config.transport = t;
      auto ep = bind_endpoint(rt.handle(), std::move(*socket), std::move(config),
                              [d = dir](const RemoteId& id) -> std::optional<SocketAddr> {
                                auto it = d->find(id);
                                return it == d->end() ? std::nullopt : std::optional(it->second);
                              });
      EXPECT_TRUE(ep);
      eps[i] = std::move(*ep);
    }
    conns = rt.block_on(testing::connect_pair(eps[0], eps[1], alpn_bytes("life/1")));
  }
  ~Pair() {
    conns = {};
    for (auto& e : eps) {
      e.close(0, {});
      rt.block_on(e.wait_idle());
    }
  }
  base::async::Runtime& rt;
  std::shared_ptr<std::map<RemoteId, SocketAddr>> dir = std::make_shared<std::map<RemoteId, SocketAddr>>();
  Endpoint eps[2];
  GateSocket* gate = nullptr;  // owned by eps[1]
  testing::ConnectedPair conns;
};

TEST(Lifetime, TransportDefaults) {
  const TransportSettings t;
  EXPECT_EQ(t.idle_timeout, 30s);
  EXPECT_EQ(t.keep_alive_interval, 5s);
  EXPECT_EQ(t.initial_rtt, 10ms);
  EXPECT_EQ(t.max_concurrent_bidi_streams, 100u);
  EXPECT_EQ(t.max_concurrent_uni_streams, 100u);
  EXPECT_EQ(t.path_keep_alive_interval, 5s);
  EXPECT_EQ(t.path_idle_timeout, 15s);
  EXPECT_EQ(t.max_concurrent_paths, 8u);
  EXPECT_TRUE(t.server_handshake_migration);
  EXPECT_EQ(t.max_remote_nat_candidates, 32u);

  // What ngtcp2 is told.
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  detail::apply_transport(t, 1, s, p);
  EXPECT_EQ(s.initial_rtt, 10'000'000u);
  EXPECT_EQ(s.max_tx_udp_payload_size, 1200u);
  EXPECT_EQ(p.max_idle_timeout, 30'000'000'000u);
  EXPECT_EQ(p.initial_max_streams_bidi, 100u);
  EXPECT_EQ(p.initial_max_streams_uni, 100u);
  EXPECT_EQ(p.initial_max_stream_data_bidi_local, t.stream_receive_window);
  EXPECT_EQ(p.initial_max_stream_data_uni, t.stream_receive_window);
  EXPECT_EQ(p.initial_max_data, t.receive_window);
  EXPECT_EQ(p.disable_active_migration, 1);
  EXPECT_EQ(p.grease_quic_bit, 0);

  // A stream's window starts at 1 MiB and may grow to 8 MiB (a maximum below the start is the start); the
  // connection's stays at its 8 MiB.
  struct Row {
    std::uint64_t start, max, want_max;
  };
  EXPECT_EQ(t.stream_receive_window, 1u << 20);
  EXPECT_EQ(t.receive_window, 8u << 20);
  for (const Row& r : {Row{t.stream_receive_window, t.max_stream_receive_window, 8u << 20}, Row{4096, 0, 4096},
                       Row{16u << 20, 8u << 20, 16u << 20}}) {
    TransportSettings w;
    w.stream_receive_window = r.start;
    w.max_stream_receive_window = r.max;
    detail::apply_transport(w, 1, s, p);
    EXPECT_EQ(p.initial_max_stream_data_bidi_remote, r.start);
    EXPECT_EQ(s.max_stream_window, r.want_max);
    EXPECT_EQ(p.initial_max_data, w.receive_window);
    EXPECT_EQ(s.max_window, w.receive_window);
  }
}

TEST(Lifetime, AnIdleConnectionTimesOutOnBothSides) {
  auto rt = make_runtime(2);
  TransportSettings t;
  t.idle_timeout = 300ms;
  t.keep_alive_interval = 0ms;
  Pair pair(*rt, t);
  ASSERT_TRUE(pair.conns.dialler && pair.conns.acceptor);
  rt->block_on([&]() -> asio::awaitable<void> {
    for (Connection* c : {&pair.conns.dialler, &pair.conns.acceptor}) {
      const auto seen = co_await closed_within_watchdog(*c);
      CO_ASSERT(seen.has_value());
      EXPECT_EQ(seen->kind(), ConnectionErrorKind::TimedOut);
    }
  }());
}

TEST(Lifetime, KeepAliveHoldsAnIdleConnectionOpen) {
  auto rt = make_runtime(2);
  TransportSettings t;
  t.idle_timeout = 1500ms;
  t.keep_alive_interval = 100ms;
  Pair pair(*rt, t);
  ASSERT_TRUE(pair.conns.dialler && pair.conns.acceptor);
  rt->block_on([&]() -> asio::awaitable<void> {
    // Three idle timeouts without a byte from the application.
    const int winner =
        co_await first_of([&]() -> asio::awaitable<void> { (void)co_await pair.conns.dialler.closed(); }(), pause(4500ms));
    EXPECT_EQ(winner, 1);
    EXPECT_FALSE(pair.conns.dialler.close_reason().has_value());
    EXPECT_FALSE(pair.conns.acceptor.close_reason().has_value());
  }());
}

TEST(Lifetime, EndpointCloseEndsItsConnectionsAndWaitsForThem) {
  auto rt = make_runtime(2);
  Pair pair(*rt);
  ASSERT_TRUE(pair.conns.dialler && pair.conns.acceptor);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto s = co_await pair.conns.dialler.open_uni();
    CO_ASSERT(s.has_value());
    CO_ASSERT((co_await s->write_all(alpn_bytes("pending"))).has_value());
    EXPECT_EQ(pair.eps[1].open_connections(), 1u);
    pair.eps[1].close(4, alpn_bytes("going away"));
    co_await pair.eps[1].wait_idle();
    EXPECT_EQ(pair.eps[1].open_connections(), 0u);
    EXPECT_EQ(co_await pair.conns.dialler.closed(), ConnectionError::application_closed(4, alpn_bytes("going away")));
    EXPECT_EQ((co_await pair.conns.acceptor.closed()).kind(), ConnectionErrorKind::LocallyClosed);
    // A closed endpoint dials nothing.
    auto again = pair.eps[1].connect(testing::test_id(1), {alpn_bytes("life/1")});
    CO_ASSERT(!again.has_value());
    EXPECT_EQ(again.error().kind(), ConnectErrorKind::EndpointStopping);
  }());
}

// An endpoint whose socket can no longer receive shuts down: its connections end at once (the peer hears the
// close) instead of waiting out the idle timeout, and it accepts nothing more.
TEST(Lifetime, AFailedReceiveShutsTheEndpointDown) {
  auto rt = make_runtime(2);
  Pair pair(*rt);
  ASSERT_TRUE(pair.conns.dialler && pair.conns.acceptor);
  rt->block_on([&]() -> asio::awaitable<void> {
    pair.gate->fail_receives();
    // Any datagram still in flight from the handshake may reach the gate first and end the connection before the
    // stream opens; otherwise the stream's data is the datagram that fails the receive.
    auto s = co_await pair.conns.dialler.open_uni();
    if (s) (void)co_await s->write_all(alpn_bytes("a datagram to receive"));
    const auto mine = co_await closed_within_watchdog(pair.conns.acceptor);
    CO_ASSERT(mine.has_value());
    EXPECT_EQ(mine->kind(), ConnectionErrorKind::LocallyClosed);
    const auto theirs = co_await closed_within_watchdog(pair.conns.dialler);
    CO_ASSERT(theirs.has_value());
    EXPECT_EQ(*theirs, ConnectionError::application_closed(0, {}));
    auto in = co_await pair.eps[1].accept();
    EXPECT_FALSE(in.has_value());
  }());
}

// A peer that has nothing to send still learns of a close whose first packet it lost: the close goes out again
// unasked, and the peer ends with the application's code and reason rather than waiting out its idle timeout.
TEST(Lifetime, APeerThatLostTheCloseStillHearsItWithoutSendingAnything) {
  auto rt = make_runtime(2);
  TransportSettings t;
  t.idle_timeout = 5s;
  t.keep_alive_interval = 0ms;
  Pair pair(*rt, t);
  ASSERT_TRUE(pair.conns.dialler && pair.conns.acceptor);
  rt->block_on([&]() -> asio::awaitable<void> {
    co_await pause(200ms);  // the handshake's last acknowledgements have settled
    pair.gate->drop_next(1);
    pair.conns.dialler.close(7, alpn_bytes("bye"));
    const auto seen = co_await closed_within_watchdog(pair.conns.acceptor);
    CO_ASSERT(seen.has_value());
    EXPECT_EQ(*seen, ConnectionError::application_closed(7, alpn_bytes("bye")));
    EXPECT_EQ(pair.gate->dropped(), 1);
  }());
}

// An attempt refused during its handshake (it offers no ALPN the endpoint serves) never opened: it is not counted
// among the open connections, and closing the endpoint afterwards ends at once.
TEST(Lifetime, ARefusedHandshakeIsNotCountedAndCloseStillEnds) {
  auto rt = make_runtime(2);
  auto factory = testing::quic_transport(rt->handle());
  Endpoint dialler = factory->bind(testing::test_id(1), {}, {});
  Endpoint acceptor = factory->bind(testing::test_id(2), {alpn_bytes("life/1")}, {});
  rt->block_on([&]() -> asio::awaitable<void> {
    auto connecting = dialler.connect(testing::test_id(2), {alpn_bytes("life/other")});
    CO_ASSERT(connecting.has_value());
    auto in = co_await acceptor.accept();
    CO_ASSERT(in.has_value());
    auto accepting = std::move(*in).accept();
    if (accepting) {
      auto accepted = co_await std::move(*accepting).established();
      EXPECT_FALSE(accepted.has_value());
    }
    auto dialled = co_await std::move(*connecting).established();
    CO_ASSERT(!dialled.has_value());
    EXPECT_EQ(dialled.error().code, kNoApplicationProtocol);
    EXPECT_EQ(acceptor.open_connections(), 0u);
    acceptor.close(0, {});
    dialler.close(0, {});
    auto idle = acceptor.wait_idle();
    auto watchdog = pause(std::chrono::duration_cast<std::chrono::milliseconds>(kWatchdog));
    const int winner = co_await first_of(std::move(idle), std::move(watchdog));
    EXPECT_EQ(winner, 0) << "the endpoint's close did not end";
    co_await dialler.wait_idle();
  }());
}

// The child half of the killed-process test: serves one connection until it is killed. Runs only when the
// parent starts it (with DC_QUIC_CHILD_FD set to the pipe that takes its port).
TEST(KilledPeerChild, Serve) {
  const char* fd_text = std::getenv("DC_QUIC_CHILD_FD");
  if (!fd_text) GTEST_SKIP() << "the killed-process test starts this";
  auto rt = make_runtime(2);
  auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(socket);
  const std::uint16_t port = (*socket)->local_addr().port;
  EndpointConfig config;
  config.key = testing::test_seed(7);
  config.alpns = {alpn_bytes("life/1")};
  auto ep = bind_endpoint(rt->handle(), std::move(*socket), std::move(config), {});
  ASSERT_TRUE(ep);
  const int fd = std::atoi(fd_text);
  const std::string line = std::to_string(port) + "\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto in = co_await ep->accept();
    CO_ASSERT(in.has_value());
    auto connecting = std::move(*in).accept();
    CO_ASSERT(connecting.has_value());
    auto c = co_await std::move(*connecting).established();
    CO_ASSERT(c.has_value());
    auto s = co_await c->accept_bi();
    CO_ASSERT(s.has_value());
    std::uint8_t b;
    CO_ASSERT((co_await s->recv.read_exact(std::span(&b, 1))).has_value());
    CO_ASSERT((co_await s->send.write_all(std::span(&b, 1))).has_value());
    (void)co_await c->closed();  // until killed
  }());
}

TEST(KilledPeer, TheOtherSideEndsWithinTheIdleBound) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::string fd_env = "DC_QUIC_CHILD_FD=" + std::to_string(pipe_fds[1]);
  std::vector<std::string> env_strings{fd_env};
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=KilledPeerChild.Serve";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  ::close(pipe_fds[1]);
  std::string line;
  char ch;
  while (::read(pipe_fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(pipe_fds[0]);
  ASSERT_FALSE(line.empty()) << "the child did not start";
  const auto port = static_cast<std::uint16_t>(std::stoi(line));

  auto rt = make_runtime(2);
  auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(socket);
  EndpointConfig config;
  config.key = testing::test_seed(8);
  // Pings from this side keep the connection alive while the child, however slowly scheduled, still answers;
  // once it is killed nothing answers and the idle bound ends the connection.
  config.transport.idle_timeout = 3s;
  config.transport.keep_alive_interval = 300ms;
  auto ep = bind_endpoint(rt->handle(), std::move(*socket), std::move(config),
                          [port](const RemoteId&) -> std::optional<SocketAddr> { return ipv4_addr(127, 0, 0, 1, port); });
  ASSERT_TRUE(ep);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto connecting = ep->connect(testing::test_id(7), {alpn_bytes("life/1")});
    CO_ASSERT(connecting.has_value());
    auto c = co_await std::move(*connecting).established();
    CO_ASSERT(c.has_value());
    auto s = co_await c->open_bi();
    CO_ASSERT(s.has_value());
    std::uint8_t b = 42;
    CO_ASSERT((co_await s->send.write_all(std::span(&b, 1))).has_value());
    std::uint8_t back = 0;
    CO_ASSERT((co_await s->recv.read_exact(std::span(&back, 1))).has_value());
    EXPECT_EQ(back, 42);

    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    child = 0;

    const auto seen = co_await closed_within_watchdog(*c);
    CO_ASSERT(seen.has_value());
    EXPECT_EQ(seen->kind(), ConnectionErrorKind::TimedOut);
    // A read waiting on the dead peer ends too.
    auto r = co_await s->recv.read(std::span(&back, 1));
    EXPECT_FALSE(r.has_value());
    ep->close(0, {});
    co_await ep->wait_idle();
  }());
  if (child != 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

}  // namespace
}  // namespace pemu::quic::net
