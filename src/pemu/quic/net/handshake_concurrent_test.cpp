// Tests of QUIC handshakes over UDP on loopback: mutual Ed25519 authentication, ALPN, refusals on both sides,
// Retry with a validated address, and closing endpoints with live connections.
#include "pemu/quic/net/endpoint.hpp"

#include "base/async/runtime.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace pemu::quic::net {
namespace {

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
// (Braced lists inside coroutines trip g++ 12; the tests build their ALPN lists here.)
std::vector<Bytes> alpn_a() { return {bytes("pemu/a/1")}; }

// Repeats one byte across the whole seed, so a test can name a key by a small number and get the
// same key pair on each run. Distinct numbers give distinct seeds.
base::crypto::ed25519::Seed seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return base::crypto::ed25519::Seed(s);
}

// Derives the public half from the same seed that bind() installs, so key_of(1) is the id an
// endpoint bound with key 1 proves to its peer.
RemoteId key_of(std::uint8_t n) { return base::crypto::ed25519::SigningKey::from_seed(seed(n).bytes()).public_key(); }

// Each test gets its own fixture and so its own runtime. Endpoints are locals of the test bodies
// and go before rt_, which must outlive them because their tasks run on it.
class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = base::async::Runtime::multi_thread({.worker_threads = 2});
    ASSERT_TRUE(r);
    rt_ = std::move(*r);
  }

  // The key and ALPN arguments overwrite those in `config`, which therefore matters only for the
  // other settings, such as retry_threshold or max_handshakes. Port 0 lets the system pick a free
  // port, so tests must read the address back through local_addr(). The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<QuicEndpoint> bind(std::uint8_t key, std::vector<Bytes> alpns, EndpointConfig config = {}) {
    auto socket = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
    EXPECT_TRUE(socket);
    config.key = seed(key);
    config.alpns = std::move(alpns);
    auto ep = QuicEndpoint::start(rt_->handle(), std::move(*socket), std::move(config));
    EXPECT_TRUE(ep);
    return std::move(*ep);
  }

  // A coroutine lambda reaches its captures through the closure object, not through its own frame.
  // `f` is held by value here until block_on returns, so the references the test bodies capture
  // stay reachable across each suspension.
  template <class F>
  void run(F f) {
    rt_->block_on(f());
  }

  std::unique_ptr<base::async::Runtime> rt_;
};

// The two ends are kept apart because a refusal looks different from each: one reports its own
// error, the other the close it received.
struct Outcome {
  std::expected<void, ConnectionError> dialler;
  std::expected<void, ConnectionError> acceptor;
};

// Dials `server` from `client` and answers the attempt with accept; both handshakes' results.
asio::awaitable<Outcome> dial(QuicEndpoint& client, QuicEndpoint& server, const RemoteId& expected,
                              std::vector<Bytes> alpns, std::unique_ptr<QuicConnection>* dialler_out = nullptr,
                              std::unique_ptr<QuicConnection>* acceptor_out = nullptr) {
  // connect() only starts the attempt. The order below matters: the server must take and accept it
  // before either handshake is awaited, since the dialler cannot finish without the acceptor's
  // answer.
  auto conn = client.connect(server.local_addr(), expected, std::move(alpns));
  EXPECT_TRUE(conn);
  auto in = co_await server.accept();
  EXPECT_TRUE(in);
  auto accepted = in->accept();
  EXPECT_TRUE(accepted);
  // (No co_await inside an initialiser list: g++ 12 destroys such temporaries twice.)
  auto dialled = co_await (*conn)->handshake();
  auto answered = co_await (*accepted)->handshake();
  Outcome o{std::move(dialled), std::move(answered)};
  // Connections the caller did not ask for are destroyed with this coroutine, after both results
  // are in. A test that goes on to use them must pass the out pointers.
  if (dialler_out) *dialler_out = std::move(*conn);
  if (acceptor_out) *acceptor_out = std::move(*accepted);
  co_return o;
}

TEST_F(Handshake, BothSidesKnowTheOtherKeyTheAlpnAndTheKeyExchange) {
  auto server = bind(1, {bytes("pemu/a/1"), bytes("pemu/b/1")});
  auto client = bind(2, {});
  run([&]() -> asio::awaitable<void> {
    std::unique_ptr<QuicConnection> d, a;
    // The server does not serve "other", so the only common protocol is "pemu/b/1", although it
    // stands second in both lists. Both sides must agree on it below.
    std::vector<Bytes> offered{bytes("other"), bytes("pemu/b/1")};
    const auto o = co_await dial(*client, *server, key_of(1), std::move(offered), &d, &a);
    EXPECT_TRUE(o.dialler) << (o.dialler ? "" : o.dialler.error().to_string());
    EXPECT_TRUE(o.acceptor) << (o.acceptor ? "" : o.acceptor.error().to_string());
    EXPECT_EQ(d->remote_id(), key_of(1));
    EXPECT_EQ(a->remote_id(), key_of(2));
    EXPECT_EQ(d->alpn(), bytes("pemu/b/1"));
    EXPECT_EQ(a->alpn(), bytes("pemu/b/1"));
    // Key exchange over X25519 alone (the TLS library's own order would take P-256).
    EXPECT_EQ(d->key_exchange(), "X25519");
    EXPECT_EQ(a->key_exchange(), "X25519");
    EXPECT_EQ(a->remote_address(), client->local_addr());
    // The code and reason must reach the peer unchanged, while the side that called close()
    // reports LocallyClosed instead of its own code.
    d->close(7, bytes("bye"));
    const ConnectionError seen = co_await a->closed();
    EXPECT_EQ(seen, ConnectionError::application_closed(7, bytes("bye")));
    const ConnectionError mine = co_await d->closed();
    EXPECT_EQ(mine, ConnectionError(ConnectionError::LocallyClosed));
    co_await client->close(0, {});
    co_await server->close(0, {});
  });
  // Read only after both close() calls were awaited in the coroutine, as the count is expected to
  // be zero only once closing has finished.
  EXPECT_EQ(client->live_tasks(), 0u);
  EXPECT_EQ(server->live_tasks(), 0u);
}

// Several dials from one endpoint at once, each connection asked what it knows while its handshake runs (its
// flights are read off the endpoint's lock): each ends knowing its peer (run under the thread sanitizer).
TEST_F(Handshake, ManyDialsAtOnceAskedWhileTheyRun) {
  constexpr int kDials = 8;
  auto server = bind(1, alpn_a());
  auto client = bind(2, {});
  // The server is passed as a parameter because parameters live in the coroutine frame. A capture
  // would live in the lambda object, a temporary that is gone once this statement ends while the
  // task still runs.
  auto serving = rt_->spawn([](QuicEndpoint& server) -> asio::awaitable<void> {
    // Holds each accepted connection until the loop below has awaited its handshake; otherwise it
    // would be destroyed at the end of its iteration, with the dial still under way.
    std::vector<std::unique_ptr<QuicConnection>> kept;
    for (int i = 0; i < kDials; ++i) {
      auto in = co_await server.accept();
      if (!in) co_return;
      auto c = in->accept();
      if (c) kept.push_back(std::move(*c));
    }
    for (auto& c : kept) (void)co_await c->handshake();
  }(*server));
  std::vector<std::shared_ptr<QuicConnection>> dialled;
  for (int i = 0; i < kDials; ++i) {
    auto c = client->connect(server->local_addr(), key_of(1), alpn_a());
    ASSERT_TRUE(c);
    dialled.push_back(std::move(*c));
  }
  std::vector<base::async::JoinHandle<bool>> asking;
  for (auto& c : dialled) {
    // The shared pointer is taken by value, so each task co-owns the connection it questions.
    asking.push_back(rt_->spawn([](std::shared_ptr<QuicConnection> c) -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      // Known only once the handshake is confirmed; before, nothing or the right thing.
      for (int i = 0; i < 500; ++i) {
        const RemoteId id = c->remote_id();
        // A default RemoteId means the peer is not known yet. The only other value allowed is the
        // server's key, so a half-written or wrong id fails the task.
        if (id != RemoteId{} && id != key_of(1)) co_return false;
        (void)c->alpn();
        // Posting suspends the task and queues it again, which lets the handshakes and the other
        // askers run between two reads instead of one loop holding a worker for all 500 rounds.
        co_await asio::post(ex, asio::use_awaitable);
      }
      auto done = co_await c->handshake();
      co_return done.has_value() && c->remote_id() == key_of(1) && c->alpn() == bytes("pemu/a/1");
    }(c)));
  }
  for (auto& h : asking) {
    auto ok = rt_->block_on(std::move(h).join());
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }
  (void)rt_->block_on(std::move(serving).join());
  dialled.clear();
  rt_->block_on(client->close(0, {}));
  rt_->block_on(server->close(0, {}));
  EXPECT_EQ(client->live_tasks(), 0u);
}

TEST_F(Handshake, RefusalsSurfaceOnBothSides) {
  struct Case {
    const char* what;
    RemoteId expected;
    std::vector<Bytes> alpns;
    VarInt code;  // the transport error code both sides report
  };
  // QUIC carries a TLS alert as 0x100 plus the alert number, so alert 42 becomes 0x12a, or 298.
  const Case cases[] = {
      {"a dialler expecting another key", key_of(9), {bytes("pemu/a/1")}, 0x100 + 42},  // bad_certificate
      {"an unknown ALPN", key_of(1), {bytes("pemu/z/1")}, kNoApplicationProtocol},
  };
  for (const Case& c : cases) {
    // New endpoints for each row, so the task counts checked at its end cannot include anything
    // left by the row before.
    auto server = bind(1, {bytes("pemu/a/1")});
    auto client = bind(2, {});
    run([&]() -> asio::awaitable<void> {
      std::unique_ptr<QuicConnection> d, a;
      const auto o = co_await dial(*client, *server, c.expected, c.alpns, &d, &a);
      EXPECT_FALSE(o.dialler) << c.what;
      EXPECT_FALSE(o.acceptor) << c.what;
      // error() may only be called on a result that holds no value, so the details are compared
      // only when both sides failed.
      if (!o.dialler && !o.acceptor) {
        // The side that refused reports its own transport error; the other the peer's close with that code.
        const auto& local = c.code == kNoApplicationProtocol ? o.acceptor.error() : o.dialler.error();
        // The dialler checks the expected key and the acceptor picks the ALPN, so the refusing
        // side depends on the row. For code 298 `local` is the dialler's error and `remote` the
        // acceptor's; for the unknown ALPN they swap.
        const auto& remote = c.code == kNoApplicationProtocol ? o.dialler.error() : o.acceptor.error();
        EXPECT_EQ(local.kind(), ConnectionError::TransportError) << c.what << ": " << local.to_string();
        EXPECT_EQ(local.code, c.code) << c.what;
        EXPECT_EQ(remote.kind(), ConnectionError::ConnectionClosed) << c.what << ": " << remote.to_string();
        EXPECT_EQ(remote.code, c.code) << c.what;
      }
      co_await client->close(0, {});
      co_await server->close(0, {});
    });
    EXPECT_EQ(client->live_tasks(), 0u) << c.what;
    EXPECT_EQ(server->live_tasks(), 0u) << c.what;
  }
}

TEST_F(Handshake, AcceptorRefusesClientsWithoutOneValidKey) {
  // Puts the same 12-byte prefix before the 32 raw key bytes, giving 44 bytes per presented key.
  // The rows then differ only in the key itself.
  auto spki = [](const std::array<std::uint8_t, 32>& key) {
    Bytes b = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    b.insert(b.end(), key.begin(), key.end());
    return b;
  };
  std::array<std::uint8_t, 32> order4{};  // the all-zero encoding: a point of order 4
  std::array<std::uint8_t, 32> identity{};
  // Ed25519 encodes a point by its y coordinate, little-endian. The identity has y = 1, hence a
  // first byte of 1 and zeros after it.
  identity[0] = 1;
  struct Case {
    const char* what;
    std::vector<Bytes> presented;
  };
  const Case cases[] = {
      {"no key", {}},
      {"a small-order key", {spki(order4)}},
      {"the identity point", {spki(identity)}},
  };
  for (const Case& c : cases) {
    auto server = bind(1, {bytes("pemu/a/1")});
    EndpointConfig odd;
    // bind() replaces only the key and the ALPNs, so this override survives the call and decides
    // what the client shows the server.
    odd.presented_keys_for_tests = c.presented;
    auto client = bind(2, {}, std::move(odd));
    run([&]() -> asio::awaitable<void> {
      const auto o = co_await dial(*client, *server, key_of(1), alpn_a());
      EXPECT_FALSE(o.dialler) << c.what;
      EXPECT_FALSE(o.acceptor) << c.what;
      if (!o.dialler && !o.acceptor) {
        // The acceptor refuses with a TLS alert; the dialler sees its close with the same code.
        EXPECT_EQ(o.acceptor.error().kind(), ConnectionError::TransportError) << c.what;
        EXPECT_EQ(o.dialler.error().kind(), ConnectionError::ConnectionClosed) << c.what;
        EXPECT_EQ(o.dialler.error().code, o.acceptor.error().code) << c.what;
        // Only the lower bound of the TLS alert range is checked, so a row may fail with whichever
        // alert fits it; the line above still demands the same code on both sides.
        EXPECT_GE(o.acceptor.error().code, 0x100u) << c.what << ": " << o.acceptor.error().to_string();
      }
      co_await client->close(0, {});
      co_await server->close(0, {});
    });
  }
}

TEST_F(Handshake, RetryValidatesTheClientAddress) {
  EndpointConfig always_retry;
  // With a threshold of 0 the endpoint sends the Retry itself, without the test seeing the first
  // attempt.
  always_retry.retry_threshold = 0;
  auto server = bind(1, {bytes("pemu/a/1")}, std::move(always_retry));
  auto client = bind(2, {});
  run([&]() -> asio::awaitable<void> {
    auto conn = client->connect(server->local_addr(), key_of(1), alpn_a());
    EXPECT_TRUE(conn);
    auto in = co_await server->accept();  // the attempt that came back with our Retry token
    EXPECT_TRUE(in->remote_address_validated());
    EXPECT_FALSE(in->retry());  // a validated address is not retried again
    auto accepted = in->accept();
    EXPECT_TRUE(accepted);
    const auto dialled = co_await (*conn)->handshake();
    const auto answered = co_await (*accepted)->handshake();
    EXPECT_TRUE(dialled);
    EXPECT_TRUE(answered);
    EXPECT_EQ((*accepted)->remote_id(), key_of(2));
    co_await client->close(0, {});
    co_await server->close(0, {});
  });
}

TEST_F(Handshake, IncomingRetryThenAccept) {
  auto server = bind(1, {bytes("pemu/a/1")});
  auto client = bind(2, {});
  run([&]() -> asio::awaitable<void> {
    auto conn = client->connect(server->local_addr(), key_of(1), alpn_a());
    // Here the test decides on the Retry. One connect() leads to two accept() results: this one,
    // with an unvalidated address, is used up by retry(), and the client's return arrives as a
    // second one. The dialler's connection object stays the same throughout.
    auto first = co_await server->accept();
    EXPECT_FALSE(first->remote_address_validated());
    EXPECT_TRUE(first->retry());
    auto second = co_await server->accept();
    EXPECT_TRUE(second->remote_address_validated());
    EXPECT_EQ(second->remote_address(), client->local_addr());
    auto accepted = second->accept();
    const auto dialled = co_await (*conn)->handshake();
    const auto answered = co_await (*accepted)->handshake();
    EXPECT_TRUE(dialled);
    EXPECT_TRUE(answered);
    // Neither the retried attempt nor the completed one may still be counted, or they would keep
    // using up the handshake cap.
    EXPECT_EQ(server->handshakes_in_progress(), 0u);
    co_await client->close(0, {});
    co_await server->close(0, {});
  });
}

TEST_F(Handshake, RefusedAttemptEndsTheDialWithConnectionRefused) {
  auto server = bind(1, {bytes("pemu/a/1")});
  auto client = bind(2, {});
  run([&]() -> asio::awaitable<void> {
    auto conn = client->connect(server->local_addr(), key_of(1), alpn_a());
    auto in = co_await server->accept();
    in->refuse();
    const auto r = co_await (*conn)->handshake();
    EXPECT_FALSE(r);
    if (!r) {
      // The refusal arrives as a close from the peer, so the dial ends with that close and its
      // code, not with a timeout.
      EXPECT_EQ(r.error().kind(), ConnectionError::ConnectionClosed) << r.error().to_string();
      EXPECT_EQ(r.error().code, kConnectionRefused);
    }
    EXPECT_EQ(server->handshakes_in_progress(), 0u);
    co_await client->close(0, {});
    co_await server->close(0, {});
  });
}

TEST_F(Handshake, AttemptsBeyondTheCapAreRefused) {
  EndpointConfig capped;
  capped.max_handshakes = 1;
  auto server = bind(1, {bytes("pemu/a/1")}, std::move(capped));
  auto client = bind(2, {});
  run([&]() -> asio::awaitable<void> {
    auto first = client->connect(server->local_addr(), key_of(1), alpn_a());
    // Awaited before the second dial starts, so the single slot is certainly taken by then.
    auto held = co_await server->accept();  // unanswered: it counts against the cap
    auto second = client->connect(server->local_addr(), key_of(1), alpn_a());
    const auto r = co_await (*second)->handshake();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().code, kConnectionRefused) << r.error().to_string();
    }
    // Still 1: the refused dial left nothing in the count, and the held attempt keeps its slot and
    // can still be accepted.
    EXPECT_EQ(server->handshakes_in_progress(), 1u);
    auto accepted = held->accept();
    const auto first_done = co_await (*first)->handshake();
    EXPECT_TRUE(first_done);
    co_await client->close(0, {});
    co_await server->close(0, {});
  });
}

TEST_F(Handshake, ClosingWithLiveConnectionsLeavesNoTask) {
  auto server = bind(1, {bytes("pemu/a/1")});
  auto client = bind(2, {});
  run([&]() -> asio::awaitable<void> {
    // Declared outside the dials so that both pairs stay alive until the server closes; dial()
    // would otherwise destroy them on return.
    std::unique_ptr<QuicConnection> d1, a1, d2, a2;
    const auto o1 = co_await dial(*client, *server, key_of(1), alpn_a(), &d1, &a1);
    const auto o2 = co_await dial(*client, *server, key_of(1), alpn_a(), &d2, &a2);
    EXPECT_TRUE(o1.dialler && o1.acceptor && o2.dialler && o2.acceptor);
    // An attempt left unanswered, and one dial in flight.
    auto pending = client->connect(server->local_addr(), key_of(1), alpn_a());
    auto unanswered = co_await server->accept();
    co_await server->close(3, bytes("shutting down"));
    // Checked while the client is still open, so the server's close may not depend on its peers
    // closing too. The accepted connection objects still exist and must answer closed() below.
    EXPECT_EQ(server->live_tasks(), 0u);
    const ConnectionError peer_closed = co_await d1->closed();
    const ConnectionError own_closed = co_await a1->closed();
    EXPECT_EQ(peer_closed, ConnectionError::application_closed(3, bytes("shutting down")));
    EXPECT_EQ(own_closed, ConnectionError(ConnectionError::LocallyClosed));
    co_await client->close(0, {});
  });
  EXPECT_EQ(client->live_tasks(), 0u);
}

// A socket that notes, in order, each receive that returned datagrams ('r') and each send ('s').
class LoggingSocket final : public DatagramSocket {
 public:
  explicit LoggingSocket(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<Datagram>& out,
                                                                    std::size_t max) override {
    auto r = co_await inner_->recv(out, max);
    // Noted after the inner receive returns but before the endpoint gets the datagrams, so any
    // send they cause is logged behind this 'r'. Errors and empty receives leave no mark.
    if (r && *r > 0) note('r');
    co_return r;
  }
  std::expected<void, std::error_code> send(const SocketAddr& to, std::span<const std::uint8_t> data) override {
    note('s');
    return inner_->send(to, data);
  }
  std::expected<std::size_t, std::error_code> send_batch(std::span<const Transmit> batch) override {
    // A batch counts as one 's' however many datagrams it holds, and it is noted before the call,
    // so a failed send is logged as well.
    note('s');
    return inner_->send_batch(batch);
  }
  asio::awaitable<void> writable() override { return inner_->writable(); }
  SocketAddr local_addr() const override { return inner_->local_addr(); }
  std::size_t max_payload() const override { return inner_->max_payload(); }

  std::string log() const {
    // Returns a copy made under the lock, since the endpoint may append while the test reads.
    std::lock_guard g(mu_);
    return log_;
  }

 private:
  void note(char c) {
    std::lock_guard g(mu_);
    log_ += c;
  }
  std::unique_ptr<DatagramSocket> inner_;
  mutable std::mutex mu_;
  std::string log_;
};

// The dialler's handshake is confirmed by the acceptor's HANDSHAKE_DONE: the acceptor's own waiters resume only
// once the packets its completed handshake brought have gone to the socket, so that what they go on to do on
// the worker does not hold that flight up. One worker makes the order deterministic.
TEST(HandshakeOrder, AcceptorWaitersResumeAfterTheFlightThatConfirmsTheDialler) {
  auto rt = base::async::Runtime::multi_thread({.worker_threads = 1});
  ASSERT_TRUE(rt);
  // `logged` receives a plain pointer taken before the socket moves into the endpoint. The
  // endpoint owns the socket, so the pointer is good only while that endpoint lives.
  auto start = [&](std::uint8_t key, std::vector<Bytes> alpns, LoggingSocket** logged) {
    auto udp = bind_udp(ipv4_addr(127, 0, 0, 1, 0));
    EXPECT_TRUE(udp);
    auto socket = std::make_unique<LoggingSocket>(std::move(*udp));
    if (logged) *logged = socket.get();
    EndpointConfig config;
    config.key = seed(key);
    config.alpns = std::move(alpns);
    auto ep = QuicEndpoint::start((*rt)->handle(), std::move(socket), std::move(config));
    EXPECT_TRUE(ep);
    return std::move(*ep);
  };
  LoggingSocket* server_socket = nullptr;
  auto server = start(1, alpn_a(), &server_socket);
  auto client = start(2, {}, nullptr);
  (*rt)->block_on([&]() -> asio::awaitable<void> {
    auto conn = client->connect(server->local_addr(), key_of(1), alpn_a());
    EXPECT_TRUE(conn);
    auto in = co_await server->accept();
    EXPECT_TRUE(in);
    auto accepted = in->accept();
    EXPECT_TRUE(accepted);
    // The acceptor is awaited first, the reverse of dial(). Waiting for the dialler first would
    // let the confirming flight leave before the log is read, and the test would pass whatever the
    // order.
    auto answered = co_await (*accepted)->handshake();
    EXPECT_TRUE(answered);
    // What the acceptor's socket had done when its handshake waiter resumed: the receive that completed the
    // handshake is followed by a send.
    const std::string seen = server_socket->log();
    // Only sends after the last receive count. A log of "rsrs" passes, with 'r' at 2 and 's' at 3,
    // while "rsr" fails because nothing followed the final receive.
    const auto last_recv = seen.rfind('r');
    EXPECT_NE(last_recv, std::string::npos);
    EXPECT_TRUE(last_recv != std::string::npos && seen.find('s', last_recv) != std::string::npos)
        << "socket log: " << seen;
    auto dialled = co_await (*conn)->handshake();
    EXPECT_TRUE(dialled);
    co_await client->close(0, {});
    co_await server->close(0, {});
  }());
}

}  // namespace
}  // namespace pemu::quic::net
