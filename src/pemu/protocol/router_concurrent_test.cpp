// The protocol router over real endpoints on loopback: unknown ALPNs, the shutdown order, bounded handler
// shutdowns, the cap on connection tasks, replaced handlers, a router on a closed endpoint and a dropped router.
#include "pemu/protocol/router.hpp"

#include "base/async/cancel.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pemu {
namespace {

using namespace std::chrono_literals;
using namespace pemu::test_support;

// Each test binds real endpoints through the fixture, builds a router on one of them and drives it
// with block_on from the test thread. Results are judged by the handlers' counters, the close a
// client sees and captured log lines. The handlers defined here add what the tests need beyond
// EchoHandler: a connection held open on demand and a shutdown that does not return. The number
// given to bind stands for an identity, so key(14) is the key of the endpoint from bind(14).
struct RouterTest : EndpointFixture {};

// Serves until `release` is cancelled.
class HoldingHandler final : public ProtocolHandler {
 public:
  std::string debug() const override { return "HoldingHandler"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection) const override {
    // Counted before the wait, so the test can tell that the handler was reached even while the
    // connection is held.
    accepted.fetch_add(1);
    // While this waits, the connection task stays in the router's set and uses up one place under
    // the cap.
    co_await release.cancelled();
    co_return std::expected<void, AcceptError>{};
  }
  base::async::CancellationToken release;
  // mutable because accept() is const, and atomic because connection tasks may run it
  // concurrently.
  mutable std::atomic<int> accepted{0};
};

// A shutdown that never ends by itself.
class StuckHandler final : public EchoHandler {
 public:
  std::string debug() const override { return "StuckHandler"; }
  asio::awaitable<void> shutdown() const override {
    // Counted before the wait, since nothing after it is ever reached.
    shutdowns.fetch_add(1);
    co_await never_.cancelled();
  }

 private:
  // Nothing cancels this token, so the wait ends only when the router gives up on the shutdown at
  // its bound.
  base::async::CancellationToken never_;
};

// The node's kind of hook: only the listed endpoints may stay connected.
class MembersOnly final : public EndpointHooks {
 public:
  explicit MembersOnly(std::vector<pemu_base::PublicKey> members) : members_(std::move(members)) {}
  std::string debug() const override { return "MembersOnly"; }
  asio::awaitable<AfterHandshakeOutcome> after_handshake(const Connection& conn) const override {
    if (std::ranges::find(members_, conn.remote_id()) != members_.end()) co_return AfterHandshakeOutcome::accept();
    // The peer sees this as an application close carrying code 7, which the test below looks for.
    co_return AfterHandshakeOutcome::reject(7, quic::alpn_bytes("member"));
  }

 private:
  std::vector<pemu_base::PublicKey> members_;
};

TEST_F(RouterTest, ANonMemberNeverReachesAHandler) {
  auto hook = std::make_shared<MembersOnly>(std::vector{key(14).public_key()});
  Endpoint server = bind(13, [&](Builder b) { return std::move(b).hooks(hook); });
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("docs/1"), handler).spawn(rt->handle());
  Endpoint member = bind(14);
  Endpoint stranger = bind(15);
  // The member goes first: its echo proves that the server, the hook and the handler work, so the
  // stranger's failure can only come from the membership check.
  auto echoed = rt->block_on(echo_once(member, server.addr(), "docs/1", 8));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  const auto seen = peer_close(*rt, stranger, server.addr(), "docs/1");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->kind(), quic::ConnectionErrorKind::ApplicationClosed);
  EXPECT_EQ(seen->code, 7u);
  ASSERT_TRUE(rt->block_on(router.shutdown()).has_value());
  // Read after the shutdown, when the connection tasks have ended, so a late call for the stranger
  // would have been counted as well.
  EXPECT_EQ(handler->accepted.load(), 1);  // the member's connection only
  close(member);
  close(stranger);
}

TEST_F(RouterTest, AnAlpnWithoutAHandlerIsClosedWithCodeZero) {
  pemu::testing::LogCapture logs({"pemu::protocol"});
  Endpoint server = bind(1);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  // The endpoint also offers an ALPN no handler serves.
  server.set_alpns({quic::alpn_bytes("echo/1"), quic::alpn_bytes("other/1")});
  Endpoint client = bind(2);
  // The handshake itself succeeds, because the endpoint now offers other/1; the connection is
  // closed only when the router finds no handler for it.
  const auto seen = peer_close(*rt, client, server.addr(), "other/1");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->kind(), quic::ConnectionErrorKind::ApplicationClosed) << seen->message();
  // Code 0 with an empty reason is what close_unhandled sends, unlike a rejecting hook, which
  // picks its own code.
  EXPECT_EQ(seen->code, 0u);
  EXPECT_TRUE(seen->reason.empty());
  EXPECT_EQ(handler->accepted.load(), 0);
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  EXPECT_EQ(logs.count("Ignoring connection: unsupported ALPN protocol", spdlog::level::warn), 1u);
  close(client);
}

TEST_F(RouterTest, ShutdownStopsHandlersThenConnectionsThenTheEndpoint) {
  pemu::testing::LogCapture logs({"pemu::protocol"});
  Endpoint server = bind(3);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  Endpoint client = bind(4);
  // A connection still being served when the shutdown begins.
  auto conn = rt->block_on(client.connect(server.addr(), quic::alpn_bytes("echo/1")));
  ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
  // The one-byte round trip proves that the handler is serving before the shutdown starts, which
  // connect() alone would not. The connection is passed as a parameter because parameters live in
  // the coroutine's frame, while captures stay behind in the lambda object.
  auto echoed = rt->block_on([](Connection c) -> asio::awaitable<bool> {
    auto s = co_await c.open_bi();
    if (!s) co_return false;
    std::uint8_t b = 1;
    if (!co_await s->send.write_all(std::span(&b, 1))) co_return false;
    co_return (co_await s->recv.read_exact(std::span(&b, 1))).has_value();
  }(*conn));
  ASSERT_TRUE(echoed);

  ASSERT_TRUE(rt->block_on(router.shutdown()).has_value());
  EXPECT_TRUE(router.is_shutdown());
  EXPECT_EQ(handler->shutdowns.load(), 1);
  EXPECT_EQ(handler->serving_at_shutdown.load(), 1);  // handlers hear of it while connections are served
  EXPECT_EQ(handler->serving.load(), 0);
  const long stop = logs.index_of("Shutting down protocol handlers");
  const long stopped = logs.index_of("handler shut down: EchoHandler");
  const long cancel = logs.index_of("Cancelling connection tasks");
  const long closing = logs.index_of("Closing endpoint");
  const long rest = logs.index_of("Shutting down remaining tasks");
  // This anchors the chain: each later index must be strictly greater than the one before, so a
  // negative index for any of the lines fails the test.
  EXPECT_GE(stop, 0);
  EXPECT_LT(stop, stopped);
  EXPECT_LT(stopped, cancel);
  EXPECT_LT(cancel, closing);
  EXPECT_LT(closing, rest);
  EXPECT_TRUE(server.is_closed());
  EXPECT_EQ(server.live_tasks(), 0u);
  // The client saw the endpoint's close.
  const auto end = rt->block_on(conn->closed());
  EXPECT_EQ(end.kind(), quic::ConnectionErrorKind::ApplicationClosed);
  // A second shutdown returns at once.
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

TEST_F(RouterTest, AHandlerShutdownThatNeverEndsIsAbandonedAtItsBound) {
  pemu::testing::LogCapture logs({"pemu::protocol"});
  Endpoint server = bind(5);
  auto stuck = std::make_shared<StuckHandler>();
  auto fine = std::make_shared<EchoHandler>();
  // Only the timeout is set, so the task cap keeps its default. At 50 ms in place of 5 s, the test
  // need not sit out the full default bound.
  Router router = Router::builder(server)
                      .accept(quic::alpn_bytes("stuck/1"), stuck)
                      .accept(quic::alpn_bytes("echo/1"), fine)
                      .options(RouterOptions{.handler_shutdown_timeout = 50ms})
                      .spawn(rt->handle());
  // The result is a success although one handler was abandoned: an overrun is logged by the router
  // and not reported to the caller.
  ASSERT_TRUE(rt->block_on(router.shutdown()).has_value());
  EXPECT_EQ(stuck->shutdowns.load(), 1);
  // The stuck handler does not hold this one back, since each shutdown runs in a task of its own.
  EXPECT_EQ(fine->shutdowns.load(), 1);
  EXPECT_EQ(logs.count("handler shutdown timed out after 50 ms, aborting: StuckHandler", spdlog::level::warn), 1u);
  EXPECT_TRUE(server.is_closed());
  EXPECT_EQ(server.live_tasks(), 0u);
}

TEST_F(RouterTest, AttemptsBeyondTheTaskCapAreRefused) {
  pemu::testing::LogCapture logs({"pemu::protocol"});
  Endpoint server = bind(6);
  auto holding = std::make_shared<HoldingHandler>();
  Router router = Router::builder(server)
                      .accept(quic::alpn_bytes("hold/1"), holding)
                      .options(RouterOptions{.max_connection_tasks = 1})
                      .spawn(rt->handle());
  Endpoint first = bind(7);
  Endpoint second = bind(8);
  // This fills the cap. The connection task is spawned before the handshake can finish, so it is
  // already counted when connect() returns, and the handler then keeps it running.
  auto held = rt->block_on(first.connect(server.addr(), quic::alpn_bytes("hold/1")));
  ASSERT_TRUE(held.has_value()) << held.error().to_string();
  // The refusal comes before any connection exists, so connect() itself fails and the handler is
  // not called.
  auto refused = rt->block_on(second.connect(server.addr(), quic::alpn_bytes("hold/1")));
  ASSERT_FALSE(refused.has_value());
  // The QUIC error lies beneath the connect error, so it is searched for by type through the chain
  // of causes.
  const base::AnyError any(refused.error());
  const auto* e = any.find<quic::ConnectionError>();
  ASSERT_NE(e, nullptr) << any.to_string();
  EXPECT_EQ(e->kind(), quic::ConnectionErrorKind::ConnectionClosed) << e->message();
  EXPECT_EQ(logs.count("Refusing connection: 1 connection tasks are running", spdlog::level::warn), 1u);
  // Lets the held accept() return by itself; otherwise its task would last until the shutdown
  // aborts it.
  holding->release.cancel();
  ASSERT_TRUE(rt->block_on(router.shutdown()).has_value());
  EXPECT_EQ(holding->accepted.load(), 1);
  close(first);
  close(second);
}

TEST_F(RouterTest, ASecondHandlerUnderOneAlpnReplacesTheFirst) {
  Endpoint server = bind(9);
  auto first = std::make_shared<EchoHandler>();
  auto second = std::make_shared<EchoHandler>();
  Router router = Router::builder(server)
                      .accept(quic::alpn_bytes("echo/1"), first)
                      .accept(quic::alpn_bytes("echo/1"), second)
                      .spawn(rt->handle());
  Endpoint client = bind(10);
  auto echoed = rt->block_on(echo_once(client, server.addr(), "echo/1", 3));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  ASSERT_TRUE(rt->block_on(router.shutdown()).has_value());
  EXPECT_EQ(first->accepted.load(), 0);
  // The replaced handler gets no shutdown either, because the teardown walks the map, which has a
  // single entry for this ALPN.
  EXPECT_EQ(first->shutdowns.load(), 0);
  EXPECT_EQ(second->shutdowns.load(), 1);
  close(client);
}

TEST_F(RouterTest, ARouterOnAClosedEndpointStillStopsItsHandlers) {
  Endpoint server = bind(11);
  // Closed before the router exists, so the first accept() in feed gives nothing and the loop goes
  // straight to its teardown.
  close(server);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  // The loop sees no attempt and runs the whole shutdown, whether or not shutdown() was asked first.
  rt->block_on([](Router r) -> asio::awaitable<void> {
    auto s = co_await r.shutdown();
    EXPECT_TRUE(s.has_value());
  }(router));
  EXPECT_TRUE(router.is_shutdown());
  // Exactly one: shutdown() only signals and joins, and the loop alone calls the handlers.
  EXPECT_EQ(handler->shutdowns.load(), 1);
  EXPECT_EQ(server.live_tasks(), 0u);
}

TEST_F(RouterTest, ADroppedRouterLeavesTheEndpointOpen) {
  Endpoint server = bind(12);
  auto handler = std::make_shared<EchoHandler>();
  {
    // The only copy ends with this scope, so ~State aborts the loop where it waits. Its teardown
    // is not reached, which is why the endpoint stays open and the handler hears nothing.
    Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  }
  EXPECT_FALSE(server.is_closed());
  EXPECT_EQ(handler->shutdowns.load(), 0);
  // The router did not close the endpoint, so the test has to.
  close(server);
}

}  // namespace
}  // namespace pemu
