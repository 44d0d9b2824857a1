// The endpoint over real UDP sockets on loopback: builder and bind, the connect checks in order, hooks as the peer
// sees them, resolving through a MemoryLookup, the connect and resolve deadlines, closing.
#include "pemu/endpoint/builder.hpp"

#include "base/async/cancel.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "pemu/address_lookup/memory_lookup.hpp"
#include "pemu/socket/remote_map/path_watcher.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace pemu {
namespace {

using namespace std::chrono_literals;
using namespace pemu::test_support;

// Binds endpoints with numbered test keys on one runtime, blocks on their coroutines, and compares
// typed errors, exact texts, hook counters and captured log lines. Where a dial has to succeed, a
// Router with an EchoHandler serves the accepting endpoint; shutting the router down also ends
// that endpoint, so those tests close only the client. Dead peers are UDP sockets that are opened
// and never read, which makes a timeout certain instead of dependent on the network. The builder
// tests at the start need no socket, and the tests share no state beyond what the fixture sets up.
TEST(Builder, EmptyHasTheTwoDefaultIpEntries) {
  const Builder b = Builder::empty();
  ASSERT_EQ(b.transports().size(), 2u);
  EXPECT_EQ(b.transports()[0], (TransportConfig{socket::IpConfig::v4({0, 0, 0, 0}, 0, 0, true, false), false}));
  EXPECT_EQ(b.transports()[1], (TransportConfig{socket::IpConfig::v6_of({}, 0, 0, 0, false, false), false}));
  // Later tests clear the built-in entries before bind_addr, so that the endpoint has just the one
  // loopback socket and not the two unspecified ones beside it.
  EXPECT_TRUE(Builder::empty().clear_ip_transports().transports().empty());
}

TEST(Builder, BindAddrAddsOneUserDefinedDefaultPerFamily) {
  auto b = Builder::empty().bind_addr("127.0.0.1:0");
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->transports().size(), 3u);
  // Besides the address, the last two true values are what sets this entry apart from the built-in
  // IPv4 one, which stays at index 0.
  EXPECT_EQ(b->transports()[2], (TransportConfig{socket::IpConfig::v4({127, 0, 0, 1}, 0, 0, true, true), true}));
  auto twice = std::move(*Builder::empty().bind_addr("127.0.0.1:0")).bind_addr("10.0.0.1:5");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), InvalidSocketAddr::DuplicateDefaultAddr);
  EXPECT_EQ(twice.error().message(), "Only a single default address can be set per IP family");
  auto v6 = std::move(*Builder::empty().bind_addr("127.0.0.1:0")).bind_addr("[::1]:7");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->transports().size(), 4u);
  EXPECT_EQ(v6->transports()[3].ip.port, 7);
  // In order: no address at all, an IPv4 and an IPv6 address without a port, a port above 65535,
  // and a bracket that is never closed. A port is required; it does not default to 0.
  for (std::string_view bad : {"nonsense", "1.2.3.4", "[::1]", "1.2.3.4:99999", "[::1:80"}) {
    auto r = Builder::empty().bind_addr(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), InvalidSocketAddr::AddrParse) << bad;
  }
}

TEST(Builder, WithoutAPresetBindFailsBeforeAnySocket) {
  auto rt = base::async::testing::make_runtime(1);
  // No Minimal preset is applied, so there is no crypto provider, and bind must report that
  // although the two built-in transports are there to be bound.
  auto ep = Builder::empty().bind(rt->handle());
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error(), BindError::InvalidCryptoProvider);
}

TEST_F(EndpointFixture, BindWithoutAKeyMakesAFreshOne) {
  auto a = Minimal{}.apply(*Builder::empty().clear_ip_transports().bind_addr("127.0.0.1:0")).bind(rt->handle());
  auto b = Minimal{}.apply(*Builder::empty().clear_ip_transports().bind_addr("127.0.0.1:0")).bind(rt->handle());
  ASSERT_TRUE(a && b);
  // Both builders have the same settings and neither sets a secret key, so different ids show that
  // the key is made per bind and is not a fixed fallback.
  EXPECT_NE(a->id(), b->id());
  close(*a);
  close(*b);
}

TEST_F(EndpointFixture, AddrCarriesTheBoundAndInterfaceAddresses) {
  Endpoint specific = bind(1);
  const auto addr = specific.addr();
  EXPECT_EQ(addr.id(), key(1).public_key());
  const auto ips = addr.ip_addrs();
  ASSERT_EQ(ips.size(), 1u);
  EXPECT_EQ(ips[0].to_string().substr(0, 10), "127.0.0.1:");
  // The configuration asked for port 0. Publishing that would give peers an address they cannot
  // dial, so the port must be the one the system assigned.
  EXPECT_NE(ips[0].port, 0);
  close(specific);

  // A socket on the unspecified address is reached at each interface address of its family, with its port;
  // at loopback only when the host has no other address (a peer elsewhere that dials loopback reaches itself).
  using Ips = std::vector<pemu_base::IpAddr>;
  const struct {
    const char* name;
    Ips interfaces;
    std::vector<std::string> published;  // the IPs, each with the socket's port
  } cases[] = {
      {"a regular address hides loopback",
       {pemu_base::IpAddr::v4_of({192, 0, 2, 7}), pemu_base::IpAddr::v4_of({127, 0, 0, 1})},
       {"192.0.2.7"}},
      {"two regular addresses", {pemu_base::IpAddr::v4_of({192, 0, 2, 7}), pemu_base::IpAddr::v4_of({10, 1, 2, 3})},
       {"10.1.2.3", "192.0.2.7"}},
      {"loopback alone is published", {pemu_base::IpAddr::v4_of({127, 0, 0, 1})}, {"127.0.0.1"}},
  };
  std::uint8_t seed = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The interface list is injected, so the result does not depend on the host's network. The
    // lambda holds its own copy of the list.
    auto any = Minimal{}
                   .apply(Builder::empty().clear_ip_transports().secret_key(key(seed++)))
                   .interfaces([ifs = c.interfaces] { return ifs; });
    // The unspecified address is what makes the interface list matter; a specific one, as in the
    // first half of this test, is published as it is.
    auto ep = (*std::move(any).bind_addr("0.0.0.0:0")).bind(rt->handle());
    ASSERT_TRUE(ep.has_value());
    const auto anys = ep->addr().ip_addrs();
    ASSERT_EQ(anys.size(), c.published.size());
    for (std::size_t i = 0; i < anys.size(); ++i)
      EXPECT_EQ(anys[i].to_string(), c.published[i] + ":" + std::to_string(anys[0].port));
    close(*ep);
  }
}

// What each case sets up, and the error connect_with_opts must give: the checks run closed, hooks, self, ALPN.
struct OrderCase {
  const char* name;
  bool closed;
  BeforeConnectOutcome hook;
  bool to_self;
  bool empty_alpn;
  ConnectWithOptsError::kind_type expected;
  const char* message;
  // Calls to the first hook after connect_with_opts alone, before the plain connect repeats the
  // attempt.
  int hook_calls;
};

TEST_F(EndpointFixture, ConnectChecksRunInOrder) {
  // Each row removes the fault that won in the row above and keeps the later ones, so its error
  // can only come from the next check. Row two, for example, is no longer closed but still has the
  // reject, the self dial and the empty ALPN, and must report the reject. A new check needs a row
  // at its place in this sequence.
  const OrderCase cases[] = {
      {"closed wins over all", true, BeforeConnectOutcome::Reject, true, true, ConnectWithOptsError::EndpointClosed,
       "Endpoint is closed", 0},
      {"hook wins over self and ALPN", false, BeforeConnectOutcome::Reject, true, true,
       ConnectWithOptsError::LocallyRejected, "Connection was rejected locally", 1},
      {"self after the hooks", false, BeforeConnectOutcome::Accept, true, true, ConnectWithOptsError::SelfConnect,
       "Connecting to ourself is not supported", 1},
      {"ALPN after self", false, BeforeConnectOutcome::Accept, false, true, ConnectWithOptsError::InvalidAlpn,
       "Invalid ALPN", 1},
      {"no address, no lookup", false, BeforeConnectOutcome::Accept, false, false, ConnectWithOptsError::NoAddress,
       "No addressing information available: No address lookup configured", 1},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto hook = std::make_shared<CountingHook>(c.hook);
    auto second = std::make_shared<CountingHook>(BeforeConnectOutcome::Accept);
    Endpoint ep = bind(10, [&](Builder b) { return std::move(b).hooks(hook).hooks(second); });
    if (c.closed) close(ep);
    // The address holds an id and nothing else. With key 11 and no lookup installed there is
    // nowhere to send to, which is the fault left over for the last row.
    const pemu_base::EndpointAddr to(c.to_self ? ep.id() : key(11).public_key());
    const quic::Bytes alpn = c.empty_alpn ? quic::Bytes{} : quic::alpn_bytes("x/1");
    auto r = rt->block_on(ep.connect_with_opts(to, alpn));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(r.error().to_string(), c.message);
    // Read this before the plain connect below, which asks the hooks again and would raise the
    // count.
    EXPECT_EQ(hook->before_calls.load(), c.hook_calls);
    // The second hook never sees an attempt the first refused.
    EXPECT_EQ(second->before_calls.load(), c.hook == BeforeConnectOutcome::Reject ? 0 : c.hook_calls);
    // connect adds no text of its own.
    auto plain = rt->block_on(ep.connect(to, alpn));
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().to_string(), c.message);
    close(ep);
  }
}

TEST_F(EndpointFixture, AnAfterHandshakeRejectReachesThePeerWithItsCodeAndReason) {
  const quic::Bytes reason = {'n', 'o', 't', ' ', 'm', 'e'};
  // Code 7 and a non-empty reason, so that a close with default values could not pass for this
  // one.
  auto reject = std::make_shared<CountingHook>(BeforeConnectOutcome::Accept, AfterHandshakeOutcome::reject(7, reason));
  auto later = std::make_shared<CountingHook>(BeforeConnectOutcome::Accept);
  Endpoint server = bind(20, [&](Builder b) { return std::move(b).hooks(reject).hooks(later); });
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  Endpoint client = bind(21);
  // The rejecting hook is the server's, so the client completes its side of the handshake and
  // learns of the refusal only from the close it receives.
  const auto seen = peer_close(*rt, client, server.addr(), "echo/1");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->kind(), quic::ConnectionErrorKind::ApplicationClosed);
  EXPECT_EQ(seen->code, 7u);
  EXPECT_EQ(seen->reason, reason);
  EXPECT_EQ(reject->after_calls.load(), 1);
  // The first reject ends the walk through the list, and the router does not hand a refused
  // connection to its handler.
  EXPECT_EQ(later->after_calls.load(), 0);
  EXPECT_EQ(handler->accepted.load(), 0);
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

TEST_F(EndpointFixture, ADiallersOwnRejectFailsItsConnectLocally) {
  auto reject = std::make_shared<CountingHook>(BeforeConnectOutcome::Accept, AfterHandshakeOutcome::reject(9, {}));
  Endpoint server = bind(22);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  Endpoint client = bind(23, [&](Builder b) { return std::move(b).hooks(reject); });
  auto r = rt->block_on(client.connect(server.addr(), quic::alpn_bytes("echo/1")));
  ASSERT_FALSE(r.has_value());
  // An after-handshake reject on the dialling side fails connect itself, so the caller gets no
  // connection to use. The kind is Connecting, while the text equals that of a reject before the
  // dial; code 9 does not appear in it.
  EXPECT_EQ(r.error(), ConnectError::Connecting);
  EXPECT_EQ(r.error().to_string(), "Connection was rejected locally");
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

class Loopback : public EndpointFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(Loopback, ConnectsAndEchoesOverTheFamilysSocket) {
  const std::string addr = GetParam();
  // An IPv6 socket address starts with a bracket. Hosts without ::1 skip here, before a bind that
  // would fail for a reason the test is not about.
  if (addr.front() == '[' && !ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  Endpoint server = bind(30, {}, addr);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  Endpoint client = bind(31, {}, addr);
  auto echoed = rt->block_on(echo_once(client, server.addr(), "echo/1", 42));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(*echoed, 42);
  // The client dialled the address it was given; the server learnt the client's source from the handshake.
  const auto path = client.selected_path(server.id());
  ASSERT_TRUE(path.has_value());
  // Each side is bound to one specific address and so publishes exactly one, which makes front()
  // the only address the path could use.
  EXPECT_EQ(*path, server.addr().ip_addrs().front());
  const auto back = server.selected_path(client.id());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, client.addr().ip_addrs().front());
  EXPECT_GT(client.metrics().bytes_sent, 0u);
  EXPECT_GT(client.metrics().bytes_received, 0u);
  EXPECT_GT(server.metrics().bytes_received, 0u);
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  // The server is not closed explicitly: the router's shutdown has to bring its task count to zero
  // by itself.
  EXPECT_EQ(server.live_tasks(), 0u);
  close(client);
  EXPECT_EQ(client.live_tasks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, Loopback, ::testing::Values("127.0.0.1:0", "[::1]:0"));

TEST_F(EndpointFixture, AnIdAloneResolvesThroughAMemoryLookup) {
  Endpoint server = bind(40);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  address_lookup::MemoryLookup lookup;
  Endpoint client = bind(41, [&](Builder b) { return std::move(b).address_lookup(lookup.as_service()); });
  // Unknown yet: every service answered nothing.
  auto before = rt->block_on(client.connect(pemu_base::EndpointAddr(server.id()), quic::alpn_bytes("echo/1")));
  ASSERT_FALSE(before.has_value());
  // This differs from the "No address lookup configured" text: a service is installed here and was
  // asked, but had no entry for the id.
  EXPECT_EQ(before.error().to_string(),
            "No addressing information available: All address lookup services failed or produced no results");
  // The client is already bound, so this works only because the installed service sees entries
  // added to `lookup` later. The failed attempt above must not be remembered either, since the
  // next connect uses the same id.
  lookup.add_endpoint_info(server.addr());
  auto echoed = rt->block_on(echo_once(client, pemu_base::EndpointAddr(server.id()), "echo/1", 5));
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(*echoed, 5);
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

// Connects to `to`, echoes one byte on a new stream, and keeps the connection open.
asio::awaitable<std::expected<Connection, std::string>> connect_and_echo(Endpoint from, pemu_base::EndpointAddr to) {
  // `from` and `to` are taken by value, so the coroutine's frame keeps them alive across its
  // suspensions.
  auto op = from.connect(std::move(to), quic::alpn_bytes("echo/1"));
  auto c = co_await std::move(op);
  if (!c) co_return std::unexpected(c.error().to_string());
  auto s = co_await c->open_bi();
  if (!s) co_return std::unexpected(s.error().to_string());
  std::uint8_t b = 9;
  auto w = co_await s->send.write_all(std::span(&b, 1));
  if (!w) co_return std::unexpected(w.error().to_string());
  (void)s->send.finish();
  // Waiting for the byte to come back proves that the path works in both directions. The buffer is
  // the one that was sent from, and the value is not compared.
  auto r = co_await s->recv.read_exact(std::span(&b, 1));
  if (!r) co_return std::unexpected(r.error().to_string());
  co_return std::move(*c);
}

TEST_F(EndpointFixture, ADeadFirstAddressInATicketDoesNotStopTheDial) {
  // The ticket lists a dead address (a socket that takes every datagram and answers none) before the server's.
  auto silent = quic::open_udp(quic::ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(silent.has_value());
  // `silent` stays open until the test ends: a closed port could be reused by another socket or
  // make the kernel answer with port unreachable, and then the address would no longer be silent.
  const auto dead = pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, (*silent)->local_addr().port);
  Endpoint server = bind(54, {}, "127.0.0.2:0");
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  // A bound for the old fault (every datagram to the dead address): the test fails instead of hanging.
  Endpoint client = bind(55, [](Builder b) { return std::move(b).connect_timeout(10s); });
  const auto live = server.addr().ip_addrs().at(0);
  // The order of these calls does not decide the ticket's order: `live` is added first, yet `dead`
  // ends up in front.
  const auto ticket = pemu_base::EndpointAddr(server.id()).with_ip_addr(live).with_ip_addr(dead);
  // With the live address in front the dial would succeed at once and the test would prove
  // nothing.
  ASSERT_EQ(ticket.ip_addrs().front(), dead);
  auto conn = rt->block_on(connect_and_echo(client, ticket));
  ASSERT_TRUE(conn.has_value()) << conn.error();
  // The address that answered carries the connection; both stay known, and nothing but them.
  EXPECT_EQ(client.selected_path(server.id()), live);
  EXPECT_EQ(client.remote_addrs(server.id()), (std::vector{dead, live}));
  conn->close(0, {});
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

TEST_F(EndpointFixture, AnotherTicketForAConnectedPeerDoesNotMoveItsTraffic) {
  Endpoint server = bind(56);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  Endpoint client = bind(57, [](Builder b) { return std::move(b).connect_timeout(10s); });
  const auto live = server.addr().ip_addrs().at(0);
  auto first = rt->block_on(connect_and_echo(client, server.addr()));
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(client.selected_path(server.id()), live);

  // A ticket that names the server with a foreign address (a socket that answers nothing), as a document ticket
  // or a sync peer may supply: it is a candidate, and the live path stays.
  auto foreign = quic::open_udp(quic::ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(foreign.has_value());
  const auto elsewhere = pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, (*foreign)->local_addr().port);
  // The ticket's only address is silent, so this connection can succeed only over the path the
  // client already has to the server.
  auto second = rt->block_on(connect_and_echo(client, pemu_base::EndpointAddr(server.id()).with_ip_addr(elsewhere)));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(client.selected_path(server.id()), live);
  // Both ports are assigned by the system, so their numeric order is not fixed; `live` is expected
  // first because the client knew it first.
  EXPECT_EQ(client.remote_addrs(server.id()), (std::vector{live, elsewhere}));
  // The first connection still talks to the server.
  auto more = rt->block_on([](Connection c) -> asio::awaitable<std::expected<void, std::string>> {
    auto s = co_await c.open_bi();
    if (!s) co_return std::unexpected(s.error().to_string());
    std::uint8_t b = 1;
    auto w = co_await s->send.write_all(std::span(&b, 1));
    if (!w) co_return std::unexpected(w.error().to_string());
    (void)s->send.finish();
    auto stopped = co_await s->send.stopped();  // the peer has all of it
    if (!stopped) co_return std::unexpected(stopped.error().to_string());
    co_return std::expected<void, std::string>{};
  }(*first));
  EXPECT_TRUE(more.has_value()) << more.error();
  first->close(0, {});
  second->close(0, {});
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

// At a connection's close its watcher reports every path's end with the path's final statistics, although the
// socket lets go of the connection as it ends (path 0's round trip is the one the QUIC layer last measured).
TEST_F(EndpointFixture, AClosedConnectionsWatcherReportsPathZeroWithItsFinalStatistics) {
  pemu::testing::LogCapture logs({"pemu::socket::remote_map::remote_state::path_watcher"});
  Endpoint server = bind(58);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  Endpoint client = bind(59);
  auto conn = rt->block_on(connect_and_echo(client, server.addr()));
  ASSERT_TRUE(conn.has_value()) << conn.error();
  const auto paths = conn->paths();
  ASSERT_TRUE(paths);
  // Subscribe before the close, so that the events the close produces reach this receiver.
  auto events = paths->subscribe();
  conn->close(0, {});
  rt->block_on([](std::shared_ptr<const socket::remote_map::PathStateReceiver> paths) -> asio::awaitable<void> {
    for (;;) {
      // The wait is created before the snapshot is read. In the reverse order, a change that falls
      // between the two could be missed and the loop would wait for one that never comes.
      auto next = paths->changed();
      if (paths->snapshot().closed) co_return;
      co_await std::move(next);
    }
  }(paths));
  std::vector<socket::remote_map::PathAbandoned> ended;
  // No waiting is needed: once the snapshot says closed, the events are expected to be queued
  // already, so the first empty result ends the loop. Other kinds of event are skipped.
  for (;;) {
    auto e = events.try_recv();
    if (!e) break;
    if (auto* a = std::get_if<socket::remote_map::PathAbandoned>(&*e)) ended.push_back(*a);
  }
  // The connection had a single path, so one end is expected; a second would mean that the close
  // reported it twice.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].id, 0u);
  ASSERT_TRUE(ended[0].stats.has_value());
  EXPECT_GT(ended[0].stats->rtt.count(), 0);
  EXPECT_EQ(logs.count("Connection close event is missing path stats"), 0u);
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

TEST_F(EndpointFixture, AConnectToASilentAddressEndsAtItsDeadline) {
  // A socket that takes every datagram and answers none.
  auto silent = quic::open_udp(quic::ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(silent.has_value());
  const auto port = (*silent)->local_addr().port;
  Endpoint client = bind(50, [](Builder b) { return std::move(b).connect_timeout(200ms); });
  // An address is given, so there is nothing to resolve and the connect deadline alone can end the
  // attempt.
  auto to = pemu_base::EndpointAddr(key(51).public_key()).with_ip_addr(pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, port));
  auto r = rt->block_on(client.connect(to, quic::alpn_bytes("echo/1")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectError::TimedOut);
  // The text carries the configured limit, here 200, not the time measured.
  EXPECT_EQ(r.error().to_string(), "connecting timed out after 200 ms");
  close(client);
}

TEST_F(EndpointFixture, ALookupThatNeverAnswersEndsAtTheResolveDeadline) {
  auto never = std::make_shared<SilentLookup>();
  // Only the resolve limit is shortened. The dial below names just an id, so it depends on the
  // lookup and never gets as far as sending.
  Endpoint client = bind(52, [&](Builder b) { return std::move(b).address_lookup(never).resolve_timeout(100ms); });
  auto r = rt->block_on(client.connect(pemu_base::EndpointAddr(key(53).public_key()), quic::alpn_bytes("echo/1")));
  ASSERT_FALSE(r.has_value());
  // Running out of time while resolving is reported as missing addressing information, unlike the
  // "connecting timed out" text of a dial that had an address.
  EXPECT_EQ(r.error().to_string(), "No addressing information available: resolving the remote timed out after 100 ms");
  close(client);
}

TEST_F(EndpointFixture, AClosedEndpointRefusesEverythingAndLeavesNoTask) {
  pemu::testing::LogCapture logs({"pemu::endpoint"});
  Endpoint ep = bind(60);
  close(ep);
  EXPECT_TRUE(ep.is_closed());
  EXPECT_EQ(ep.live_tasks(), 0u);
  ASSERT_FALSE(ep.address_lookup().has_value());
  EXPECT_EQ(ep.address_lookup().error().to_string(), "Endpoint is closed");
  ep.set_alpns({quic::alpn_bytes("x/1")});
  // set_alpns returns no result, so the warning is the one visible sign that the call was ignored.
  EXPECT_EQ(logs.count("Attempting to set ALPNs for a closed endpoint. Ignoring.", spdlog::level::warn), 1u);
  // accept on a closed endpoint must finish with an empty result; if it waited for a connection,
  // block_on would hang here.
  EXPECT_FALSE(rt->block_on(ep.accept()).has_value());
  close(ep);  // a second close returns at once
}

TEST_F(EndpointFixture, AFailingLookupBuilderFailsTheBind) {
  auto b = Minimal{}.apply(*Builder::empty().clear_ip_transports().bind_addr("127.0.0.1:0"));
  // Adding the lookup builder cannot fail; bind runs it, so its error comes out of bind. Minimal
  // is applied so that the missing crypto provider is not reported instead.
  auto ep = std::move(b).address_lookup(std::make_shared<FailingLookupBuilder>()).bind(rt->handle());
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error(), BindError::AddressLookup);
  // The text nests from the outside in: the bind step, the service's name, then the cause the
  // service gave.
  EXPECT_EQ(ep.error().to_string(), "Failed to create an address lookup service: Service 'failing' error: no service today");
}

}  // namespace
}  // namespace pemu
