// The socket layer alone: datagrams to a remote's nominal address go through its actor to its known addresses, or
// straight to its selected path; replies come in from both families' sockets; a source moves no path, a probe
// round trip may; unknown nominal addresses go nowhere; and closing stops resolving, registration and the receive
// tasks.
#include "pemu/socket/socket.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/eventually.hpp"
#include "pemu/socket/connection_paths.hpp"
#include "pemu/socket/netmon/monitor.hpp"
#include "pemu/socket/probe/path_probe.hpp"
#include "pemu/socket/remote_map/path_state.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace pemu::socket {
namespace {

pemu_base::PublicKey id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b;
  b.fill(n);
  return pemu_base::SecretKey::from_bytes(b).public_key();
}

// A connection as the socket sees it, with what the test decides.
struct FakeView final : ConnectionView {
  std::uint64_t id = 1;
  bool client = true;
  std::optional<std::chrono::nanoseconds> rtt;
  std::optional<quic::SocketAddr> source;
  std::optional<probe::ProbeKey> key;
  std::uint64_t stable_id() const override { return id; }
  bool client_side() const override { return client; }
  std::optional<std::chrono::nanoseconds> smoothed_rtt() const override { return rtt; }
  std::optional<quic::SocketAddr> last_source() const override { return source; }
  std::optional<probe::ProbeKey> probe_key() const override { return key; }
};

struct SocketTest : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  std::shared_ptr<Socket> bind(std::vector<IpConfig> ip) {
    SocketOptions o;
    o.ip = std::move(ip);
    auto s = Socket::bind(rt->handle(), std::move(o));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  // Hands the addresses to the remote's actor and waits until it knows them.
  void learn(Socket& s, const pemu_base::PublicKey& remote, std::span<const pemu_base::SocketAddr> addrs) {
    pemu_base::EndpointAddr a(remote);
    for (const auto& x : addrs) a.add(x);
    address_lookup::AddressLookupServices none;
    auto r = rt->block_on(s.resolve_remote(a, none));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
  }
};

TEST_F(SocketTest, ANominalAddressReachesTheRemotesPathAndRepliesComeBack) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  auto quic_side = s->datagram_socket();
  auto peer = quic::open_udp(quic::ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(peer.has_value());
  const auto peer_addr = from_quic((*peer)->local_addr());
  learn(*s, id(1), std::span(&peer_addr, 1));
  const auto nominal = s->mapped_addr(id(1));
  ASSERT_TRUE(nominal.has_value());
  EXPECT_EQ(s->remote_of(to_quic(nominal->socket_addr())), id(1));
  const std::vector<std::uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(quic_side->send(to_quic(nominal->socket_addr()), hello).has_value());
  const auto got = rt->block_on([](quic::DatagramSocket& peer) -> asio::awaitable<std::vector<quic::Datagram>> {
    std::vector<quic::Datagram> out;
    (void)co_await peer.recv(out, 8);
    co_return out;
  }(**peer));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, hello);
  // The reply comes in through the socket's receive task, with its real source.
  ASSERT_TRUE((*peer)->send(got[0].source, hello).has_value());
  const auto back = rt->block_on([](quic::DatagramSocket& s) -> asio::awaitable<std::vector<quic::Datagram>> {
    std::vector<quic::Datagram> out;
    (void)co_await s.recv(out, 8);
    co_return out;
  }(*quic_side));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(from_quic(back[0].source), peer_addr);
  EXPECT_EQ(s->bytes_sent(), 3u);
  EXPECT_EQ(s->bytes_received(), 3u);
  // A remote without an actor (nothing ever resolved it): nothing leaves.
  const auto unknown = s->mapped_addr(id(2));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(quic_side->send(to_quic(unknown->socket_addr()), hello).error(), std::errc::host_unreachable);
  quic_side.reset();
  rt->block_on(s->close_tasks());
  EXPECT_EQ(s->live_tasks(), 0u);
  EXPECT_TRUE(s->is_closed());
}

TEST_F(SocketTest, AddressesKeepTheOrderFirstLearntAndEachRemoteIsCapped) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  const auto a = pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 2000);
  const auto b = pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 1000);
  learn(*s, id(1), std::span(&a, 1));
  learn(*s, id(1), std::span(&b, 1));
  learn(*s, id(1), std::span(&a, 1));
  EXPECT_EQ(s->remote_addrs(id(1)), (std::vector{a, b}));
  // Known addresses are not a path: only a round trip proves one.
  EXPECT_FALSE(s->selected_path(id(1)).has_value());
  // Beyond 64 addresses the oldest not in use go.
  std::vector<pemu_base::SocketAddr> first, second;
  for (std::uint16_t p = 1; p <= 40; ++p) first.push_back(pemu_base::SocketAddr::v4_of({127, 0, 0, 2}, p));
  for (std::uint16_t p = 1; p <= 40; ++p) second.push_back(pemu_base::SocketAddr::v4_of({127, 0, 0, 3}, p));
  learn(*s, id(1), first);
  learn(*s, id(1), second);
  const auto known = s->remote_addrs(id(1));
  EXPECT_EQ(known.size(), remote_map::kMaxNonRelayPaths);
  EXPECT_EQ(std::vector(known.end() - 40, known.end()), second);
  // Addresses nobody can send to are never learnt.
  const pemu_base::SocketAddr not_real[] = {pemu_base::SocketAddr::v4_of({0, 0, 0, 0}, 9),
                                            pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 0),
                                            s->mapped_addr(id(3))->socket_addr()};
  pemu_base::EndpointAddr only_bad(id(3));
  for (const auto& x : not_real) only_bad.add(x);
  address_lookup::AddressLookupServices none;
  auto r = rt->block_on(s->resolve_remote(only_bad, none));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(s->remote_addrs(id(3)).empty());
  rt->block_on(s->close_tasks());
}

// What a loopback peer socket received, read until `n` datagrams came.
std::vector<quic::Datagram> receive(base::async::Runtime& rt, quic::DatagramSocket& peer, std::size_t n) {
  return rt.block_on([](quic::DatagramSocket& peer, std::size_t n) -> asio::awaitable<std::vector<quic::Datagram>> {
    std::vector<quic::Datagram> out;
    while (out.size() < n) {
      auto got = co_await peer.recv(out, n - out.size());
      if (!got) break;
    }
    co_return out;
  }(peer, n));
}

std::unique_ptr<quic::UdpSocket> loopback_peer() {
  auto p = quic::open_udp(quic::ipv4_addr(127, 0, 0, 1, 0));
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

quic::RemoteId raw(const pemu_base::PublicKey& k) {
  quic::RemoteId r;
  const auto b = k.as_bytes();
  std::copy(b.begin(), b.end(), r.begin());
  return r;
}

TEST_F(SocketTest, WithoutASelectedPathADatagramGoesToAtMostEightKnownAddressesButOurOwn) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  auto quic_side = s->datagram_socket();
  auto p1 = loopback_peer();
  auto p2 = loopback_peer();
  const auto a1 = from_quic(p1->local_addr());
  const auto a2 = from_quic(p2->local_addr());
  const auto own = s->ip_bind_addrs().at(0);
  const std::vector<pemu_base::SocketAddr> ticket = {a1, own, a2};
  learn(*s, id(1), ticket);
  const auto nominal = to_quic(s->mapped_addr(id(1))->socket_addr());
  const std::vector<std::uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(quic_side->send(nominal, hello).has_value());
  // One copy to each address, none to this socket itself.
  EXPECT_EQ(receive(*rt, *p1, 1).at(0).data, hello);
  EXPECT_EQ(receive(*rt, *p2, 1).at(0).data, hello);
  ASSERT_TRUE(base::testing::eventually([&] { return s->bytes_sent() == 2 * hello.size(); }));
  // A batch takes the same copies.
  const quic::Transmit t{nominal, hello};
  ASSERT_EQ(quic_side->send_batch(std::span(&t, 1)).value_or(0), 1u);
  EXPECT_EQ(receive(*rt, *p1, 1).at(0).data, hello);
  EXPECT_EQ(receive(*rt, *p2, 1).at(0).data, hello);
  ASSERT_TRUE(base::testing::eventually([&] { return s->bytes_sent() == 4 * hello.size(); }));

  // However many addresses there are, a datagram goes out at most kMaxFanOut times.
  std::vector<pemu_base::SocketAddr> many = {a1};
  for (std::uint16_t p = 1; p <= 12; ++p) many.push_back(pemu_base::SocketAddr::v4_of({127, 0, 0, 3}, p));
  learn(*s, id(2), many);
  ASSERT_TRUE(quic_side->send(to_quic(s->mapped_addr(id(2))->socket_addr()), hello).has_value());
  EXPECT_EQ(receive(*rt, *p1, 1).at(0).data, hello);
  ASSERT_TRUE(base::testing::eventually([&] { return s->bytes_sent() == (4 + kMaxFanOut) * hello.size(); }));
  quic_side.reset();
  rt->block_on(s->close_tasks());
  EXPECT_EQ(s->bytes_sent(), (4 + kMaxFanOut) * hello.size());
}

// Stands in for the QUIC layer's receive loop: the socket takes probes out of what it receives.
asio::awaitable<void> drain_quic_side(quic::DatagramSocket& d) {
  std::vector<quic::Datagram> out;
  for (;;) {
    out.clear();
    auto got = co_await d.recv(out, 32);
    if (!got) co_return;
  }
}

// A bound socket on the server side of a connection, two loopback peers for the client's sources, and the view of
// that connection (probe key and id `n`; a handshake round trip that any probe beats). What QUIC would read from
// the socket is drained.
struct ServerSide {
  ServerSide(base::async::Runtime& rt, std::shared_ptr<Socket> bound, std::uint8_t n)
      : s(std::move(bound)),
        quic_side(s->datagram_socket()),
        sock_addr(to_quic(s->ip_bind_addrs().at(0))),
        p1(loopback_peer()),
        p2(loopback_peer()),
        a1(from_quic(p1->local_addr())),
        a2(from_quic(p2->local_addr())),
        view(std::make_shared<FakeView>()) {
    key.fill(n);
    view->id = n;
    view->client = false;
    view->rtt = std::chrono::seconds(30);
    view->key = key;
    drain = rt.handle().spawn(drain_quic_side(*quic_side));
  }
  std::shared_ptr<Socket> s;
  std::unique_ptr<quic::DatagramSocket> quic_side;
  quic::SocketAddr sock_addr;
  std::unique_ptr<quic::UdpSocket> p1, p2;
  pemu_base::SocketAddr a1, a2;
  probe::ProbeKey key{};
  std::shared_ptr<FakeView> view;
  base::async::JoinHandle<void> drain;
};

// The next datagram that is no status notice and no candidate set: the actor gives each registered path its status,
// and the socket tells the peer over that path; it also advertises this endpoint's addresses on the connection for
// hole punching, over the path in use.
std::vector<std::uint8_t> next_data(base::async::Runtime& rt, quic::DatagramSocket& peer) {
  for (;;) {
    auto got = receive(rt, peer, 1);
    if (got.empty()) return {};
    const auto& d = got[0].data;
    if (probe::is_probe(d)) {
      auto p = probe::decode(d);
      if (p && (p->type == probe::ProbeType::Notice || p->type == probe::ProbeType::Candidates)) continue;
    }
    return d;
  }
}

std::optional<probe::Probe> read_probe(base::async::Runtime& rt, quic::DatagramSocket& peer, const probe::ProbeKey& key,
                                       std::vector<std::uint8_t>* raw = nullptr) {
  const auto got = next_data(rt, peer);
  if (!probe::is_probe(got) || !probe::verify(key, got)) return std::nullopt;
  if (raw) *raw = got;
  auto p = probe::decode(got);
  if (!p) return std::nullopt;
  return *p;
}

// Path 0 is the four-tuple the handshake completed over; authenticated QUIC traffic from another source earns that
// source a probe challenge and nothing else; only the answer, from that address, makes a path there, and the
// selection moves to it when it is better.
TEST_F(SocketTest, ADatagramsSourceNeverMovesThePathOnlyAProbeRoundTripDoes) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  auto quic_side = s->datagram_socket();
  const auto sock_addr = s->ip_bind_addrs().at(0);
  auto p1 = loopback_peer();
  auto p2 = loopback_peer();
  auto p3 = loopback_peer();
  const auto a1 = from_quic(p1->local_addr());
  const auto a2 = from_quic(p2->local_addr());
  learn(*s, id(1), std::span(&a1, 1));
  const auto nominal = to_quic(s->mapped_addr(id(1))->socket_addr());
  probe::ProbeKey key{};
  key.fill(7);
  auto view = std::make_shared<FakeView>();
  view->id = 7;
  view->rtt = std::chrono::seconds(30);  // any probe round trip is better
  view->source = to_quic(a1);
  view->key = key;
  auto drain = rt->handle().spawn(drain_quic_side(*quic_side));
  quic_side->connection_started(7, nominal);
  auto reg = rt->block_on(s->register_connection(id(1), nominal, view));
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(s->selected_path(id(1)), a1);
  const std::vector<std::uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(quic_side->send(nominal, hello).has_value());
  EXPECT_EQ(next_data(*rt, *p1), hello);

  // An authenticated packet from a2 (a replay from a forged address would look the same): no move, a challenge.
  quic_side->source_proven(7, nominal, to_quic(a2), raw(id(1)));
  EXPECT_EQ(s->selected_path(id(1)), a1);
  std::vector<std::uint8_t> challenge_bytes;
  const auto challenge = read_probe(*rt, *p2, key, &challenge_bytes);
  ASSERT_TRUE(challenge.has_value());
  ASSERT_EQ(challenge->type, probe::ProbeType::Challenge);
  EXPECT_EQ(challenge->channel, probe::channel_id(key));
  ASSERT_TRUE(quic_side->send(nominal, hello).has_value());
  EXPECT_EQ(next_data(*rt, *p1), hello);

  probe::Probe answer{challenge->channel, probe::ProbeType::Answer, challenge->nonce, a2};
  probe::ProbeKey wrong = key;
  wrong[0] ^= 1;
  // The answer from another address, and one under the wrong key: nothing changes.
  ASSERT_TRUE(p3->send(to_quic(sock_addr), probe::encode(key, answer)).has_value());
  ASSERT_TRUE(p2->send(to_quic(sock_addr), probe::encode(wrong, answer)).has_value());
  // An unauthenticated challenge gets no answer; the authenticated one after it does, no larger than it.
  probe::Probe bad_challenge{challenge->channel, probe::ProbeType::Challenge, {}, std::nullopt};
  bad_challenge.nonce.fill(1);
  ASSERT_TRUE(p3->send(to_quic(sock_addr), probe::encode(wrong, bad_challenge)).has_value());
  probe::Probe good_challenge = bad_challenge;
  good_challenge.nonce.fill(2);
  const auto good_bytes = probe::encode(key, good_challenge);
  ASSERT_TRUE(p3->send(to_quic(sock_addr), good_bytes).has_value());
  std::vector<std::uint8_t> answer_bytes;
  const auto answered = read_probe(*rt, *p3, key, &answer_bytes);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->type, probe::ProbeType::Answer);
  EXPECT_EQ(answered->nonce, good_challenge.nonce);
  EXPECT_EQ(answered->observed, from_quic(p3->local_addr()));
  EXPECT_LE(answer_bytes.size(), good_bytes.size());
  // The probes of the last round never reached the QUIC layer, and the path did not move.
  EXPECT_EQ(s->selected_path(id(1)), a1);
  ASSERT_TRUE(quic_side->send(nominal, hello).has_value());
  EXPECT_EQ(next_data(*rt, *p1), hello);

  // The right answer from a2: a2 is a path of the connection with a round trip far below path 0's.
  ASSERT_TRUE(p2->send(to_quic(sock_addr), probe::encode(key, answer)).has_value());
  ASSERT_TRUE(base::testing::eventually([&] { return s->selected_path(id(1)) == a2; }));
  ASSERT_TRUE(quic_side->send(nominal, hello).has_value());
  EXPECT_EQ(next_data(*rt, *p2), hello);
  // The same answer again (replayed) is no news.
  ASSERT_TRUE(p1->send(to_quic(sock_addr), probe::encode(key, answer)).has_value());
  EXPECT_EQ(s->selected_path(id(1)), a2);

  // The last connection ends: no path is selected any more.
  quic_side->connection_finished(7, std::nullopt);
  EXPECT_TRUE(base::testing::eventually([&] { return !s->selected_path(id(1)).has_value(); }));
  rt->block_on(s->close_tasks());
  rt->block_on(drain.join());
  quic_side.reset();
}

// On an accepted connection the server opens nothing: a client's challenge from a new source is answered and that
// source challenged in turn; only the client's answer makes the path, and the connection's packets follow the
// selection there.
TEST_F(SocketTest, TheServerProvesANewClientSourceItselfAndPacketsFollowTheSwitch) {
  ServerSide w(*rt, bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)}), 9);
  auto& [s, quic_side, sock_addr, p1, p2, a1, a2, key, view, drain] = w;
  // The connection was accepted from a1: its nominal address, and path 0.
  auto reg = rt->block_on(s->register_connection(id(1), p1->local_addr(), view));
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(s->selected_path(id(1)), a1);
  const std::vector<std::uint8_t> hello = {4, 5, 6};
  ASSERT_TRUE(quic_side->send(p1->local_addr(), hello).has_value());
  EXPECT_EQ(next_data(*rt, *p1), hello);

  // The client opens a path from a2: its challenge is answered, and the server challenges a2 itself.
  probe::Probe client_challenge{probe::channel_id(key), probe::ProbeType::Challenge, {}, std::nullopt};
  client_challenge.nonce.fill(4);
  ASSERT_TRUE(p2->send(sock_addr, probe::encode(key, client_challenge)).has_value());
  const auto got = receive(*rt, *p2, 2);
  ASSERT_EQ(got.size(), 2u);
  std::optional<probe::Probe> answer, server_challenge;
  for (const auto& d : got) {
    ASSERT_TRUE(probe::verify(key, d.data));
    auto p = probe::decode(d.data);
    ASSERT_TRUE(p.has_value());
    (p->type == probe::ProbeType::Answer ? answer : server_challenge) = *p;
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->nonce, client_challenge.nonce);
  EXPECT_EQ(answer->observed, a2);
  ASSERT_TRUE(server_challenge.has_value());
  ASSERT_EQ(server_challenge->type, probe::ProbeType::Challenge);
  // Not a path yet: the packets stay on path 0.
  EXPECT_EQ(s->selected_path(id(1)), a1);
  ASSERT_TRUE(quic_side->send(p1->local_addr(), hello).has_value());
  EXPECT_EQ(next_data(*rt, *p1), hello);

  // The client's answer from a2 proves the path; it is better, so the packets move there.
  probe::Probe reply{server_challenge->channel, probe::ProbeType::Answer, server_challenge->nonce,
                     from_quic(sock_addr)};
  ASSERT_TRUE(p2->send(sock_addr, probe::encode(key, reply)).has_value());
  ASSERT_TRUE(base::testing::eventually([&] { return s->selected_path(id(1)) == a2; }));
  ASSERT_TRUE(quic_side->send(p1->local_addr(), hello).has_value());
  EXPECT_EQ(next_data(*rt, *p2), hello);

  quic_side->connection_finished(9, std::nullopt);
  rt->block_on(s->close_tasks());
  rt->block_on(drain.join());
  quic_side.reset();
}

// The next datagram a peer gets that is no probe (keep-alives and pings may come first).
std::vector<std::uint8_t> receive_data(base::async::Runtime& rt, quic::DatagramSocket& peer) {
  for (;;) {
    auto got = receive(rt, peer, 1);
    if (got.empty()) return {};
    if (!probe::is_probe(got[0].data)) return got[0].data;
  }
}

netmon::State host_state(bool with_loopback_v4) {
  netmon::State st;
  netmon::Interface lo{"lo", 1, true, true, {}};
  if (with_loopback_v4) lo.addrs.push_back({pemu_base::IpAddr::v4_of({127, 0, 0, 1}), 8});
  st.interfaces["lo"] = lo;
  st.interfaces["eth0"] = netmon::Interface{"eth0", 2, true, false, {{pemu_base::IpAddr::v4_of({198, 18, 0, 2}), 24}}};
  st.default_route_interface = "eth0";
  netmon::derive(st);
  return st;
}

// A network change gives up at once the paths whose local address the host no longer has; the selection goes
// to a path that is left, and the connection's packets with it.
TEST_F(SocketTest, APathWhoseLocalAddressIsGoneIsAbandonedAndPacketsMoveToAnother) {
  auto monitor = netmon::Monitor::scripted(host_state(true));
  SocketOptions o;
  o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
  o.direct_addrs_period_max = std::chrono::milliseconds(0);
  o.monitor = monitor;
  auto bound = Socket::bind(rt->handle(), std::move(o));
  ASSERT_TRUE(bound.has_value());
  ServerSide w(*rt, std::move(*bound), 11);
  auto& [s, quic_side, sock_addr, p1, p2, a1, a2, key, view, drain] = w;
  auto reg = rt->block_on(s->register_connection(id(1), p1->local_addr(), view));
  ASSERT_TRUE(reg.has_value());
  ASSERT_EQ(s->selected_path(id(1)), a1);
  // a2 becomes a path (its answer arrived at 127.0.0.1) and is selected.
  quic_side->source_proven(11, p1->local_addr(), p2->local_addr(), raw(id(1)));
  const auto challenge = read_probe(*rt, *p2, key);
  ASSERT_TRUE(challenge.has_value());
  probe::Probe answer{challenge->channel, probe::ProbeType::Answer, challenge->nonce, from_quic(sock_addr)};
  ASSERT_TRUE(p2->send(sock_addr, probe::encode(key, answer)).has_value());
  ASSERT_TRUE(base::testing::eventually([&] { return s->selected_path(id(1)) == a2; }));
  const std::vector<std::uint8_t> hello = {7, 8, 9};
  ASSERT_TRUE(quic_side->send(p1->local_addr(), hello).has_value());
  EXPECT_EQ(receive_data(*rt, *p2), hello);

  // 127.0.0.1 leaves the host: a2's path goes; path 0, whose local address was never seen, stays and is selected.
  monitor->set(host_state(false));
  ASSERT_TRUE(base::testing::eventually([&] { return s->selected_path(id(1)) == a1; }));
  ASSERT_TRUE(quic_side->send(p1->local_addr(), hello).has_value());
  EXPECT_EQ(receive_data(*rt, *p1), hello);

  quic_side->connection_finished(11, std::nullopt);
  rt->block_on(s->close_tasks());
  rt->block_on(drain.join());
  quic_side.reset();
}

TEST_F(SocketTest, ALiveConnectionKeepsItsMappedAddressPastTheMapsCap) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  auto quic_side = s->datagram_socket();
  auto peer = loopback_peer();
  const auto addr = from_quic(peer->local_addr());
  learn(*s, id(1), std::span(&addr, 1));
  const auto mapped = s->mapped_addr(id(1));
  ASSERT_TRUE(mapped.has_value());
  const auto nominal = to_quic(mapped->socket_addr());
  quic_side->connection_started(1, nominal);
  // Twice the map's cap of other dial targets: every entry not in use has been made room for.
  for (std::uint32_t i = 0; i < 2 * pemu_base::kDefaultAddrMapCapacity; ++i) {
    std::array<std::uint8_t, 32> seed{};
    std::memcpy(seed.data(), &i, sizeof i);
    seed[31] = 0xa5;
    ASSERT_TRUE(s->mapped_addr(pemu_base::SecretKey::from_bytes(seed).public_key()).has_value()) << i;
  }
  EXPECT_EQ(s->remote_of(nominal), id(1));
  const auto again = s->mapped_addr(id(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *mapped);
  const std::vector<std::uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(quic_side->send(nominal, hello).has_value());
  EXPECT_EQ(receive(*rt, *peer, 1).at(0).data, hello);
  EXPECT_EQ(s->bytes_sent(), hello.size());
  quic_side->connection_finished(1, std::nullopt);
  quic_side.reset();
  rt->block_on(s->close_tasks());
}

TEST_F(SocketTest, OnlyRealSourcesBecomePaths) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  const auto nominal = to_quic(s->mapped_addr(id(1))->socket_addr());
  const std::pair<const char*, quic::SocketAddr> not_real[] = {
      {"[::]:0", quic::SocketAddr{}},
      {"0.0.0.0 with a port", quic::ipv4_addr(0, 0, 0, 0, 9)},
      {"no port", quic::ipv4_addr(127, 0, 0, 1, 0)},
      {"a mapped address", nominal},
  };
  std::uint64_t conn = 100;
  for (const auto& [name, a] : not_real) {
    SCOPED_TRACE(name);
    auto view = std::make_shared<FakeView>();
    view->id = ++conn;
    view->client = false;
    view->rtt = std::chrono::milliseconds(1);
    auto reg = rt->block_on(s->register_connection(id(1), a, view));
    ASSERT_TRUE(reg.has_value());
    EXPECT_TRUE(s->remote_addrs(id(1)).empty());
    EXPECT_FALSE(s->selected_path(id(1)).has_value());
  }
  auto view = std::make_shared<FakeView>();
  view->id = ++conn;
  view->client = false;
  view->rtt = std::chrono::milliseconds(1);
  auto reg = rt->block_on(s->register_connection(id(1), quic::ipv4_addr(127, 0, 0, 1, 9), view));
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(s->remote_addrs(id(1)), (std::vector{pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 9)}));
  EXPECT_EQ(s->selected_path(id(1)), pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 9));
  // The path watcher that came back saw path 0 opened and selected.
  const auto snap = reg->snapshot();
  ASSERT_EQ(snap.paths.size(), 1u);
  EXPECT_EQ(snap.selected, std::optional<remote_map::PathId>(0));
  rt->block_on(s->close_tasks());
}

TEST_F(SocketTest, OnceClosingResolvingAndRegistrationReportTheStoppedActor) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  s->begin_close();
  address_lookup::AddressLookupServices none;
  const auto to = pemu_base::EndpointAddr(id(1)).with_ip_addr(pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 9));
  auto r = rt->block_on(s->resolve_remote(to, none));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ResolveError::Stopped);
  EXPECT_EQ(r.error().to_string(), "endpoint state actor stopped");
  auto reg = rt->block_on(s->register_connection(id(1), quic::ipv4_addr(127, 0, 0, 1, 9), std::make_shared<FakeView>()));
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().to_string(), "endpoint state actor stopped");
  rt->block_on(s->close_tasks());
}

TEST_F(SocketTest, DirectAddrsArePublishedOnlyWhenTheyChange) {
  // Read by the test and by the socket actor's first re-probe, which runs at once after bind.
  struct Interfaces {
    std::mutex mu;
    std::vector<pemu_base::IpAddr> addrs{pemu_base::IpAddr::v4_of({127, 0, 0, 1})};
    void set(std::vector<pemu_base::IpAddr> a) {
      std::lock_guard g(mu);
      addrs = std::move(a);
    }
  };
  auto ifs = std::make_shared<Interfaces>();
  SocketOptions o;
  o.ip = {IpConfig::v4({0, 0, 0, 0}, 0, 0, true, false)};
  o.interfaces = [ifs] {
    std::lock_guard g(ifs->mu);
    return ifs->addrs;
  };
  o.direct_addrs_period_max = std::chrono::milliseconds(0);
  o.configured_addrs = {pemu_base::SocketAddr::v4_of({203, 0, 113, 1}, 9)};
  auto made = Socket::bind(rt->handle(), std::move(o));
  ASSERT_TRUE(made.has_value());
  auto s = std::move(*made);
  const auto port = s->ip_bind_addrs().at(0).port;
  auto w = s->watch_direct_addrs();
  const std::vector<DirectAddr> first = {{pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, port), DirectAddrKind::Local},
                                         {pemu_base::SocketAddr::v4_of({203, 0, 113, 1}, 9), DirectAddrKind::Config}};
  EXPECT_EQ(s->direct_addrs(), first);

  // The same set read again: nothing published, nobody woken.
  EXPECT_FALSE(s->update_direct_addrs());
  ASSERT_TRUE(w.has_changed().has_value());
  EXPECT_FALSE(*w.has_changed());

  // A new interface address: published in address order, the watcher woken. Beside a regular address, loopback
  // is no longer published: a peer elsewhere that dials it reaches itself.
  // (The actor's first re-probe may read the new set before this call does: then it is the one that publishes.)
  ifs->set({pemu_base::IpAddr::v4_of({192, 0, 2, 3}), pemu_base::IpAddr::v4_of({127, 0, 0, 1})});
  const std::vector<DirectAddr> second = {{pemu_base::SocketAddr::v4_of({192, 0, 2, 3}, port), DirectAddrKind::Local},
                                          {pemu_base::SocketAddr::v4_of({203, 0, 113, 1}, 9), DirectAddrKind::Config}};
  (void)s->update_direct_addrs();
  ASSERT_TRUE(base::testing::eventually([&] { return s->direct_addrs() == second; }));
  ASSERT_TRUE(w.has_changed().has_value());
  EXPECT_TRUE(*w.has_changed());
  EXPECT_EQ(*w.borrow_and_update(), second);
  // Published once: the same set again publishes nothing and wakes nobody.
  EXPECT_FALSE(s->update_direct_addrs());
  ASSERT_TRUE(w.has_changed().has_value());
  EXPECT_FALSE(*w.has_changed());

  // Closing ends the watch and publishes nothing more; the last set stays readable.
  s->begin_close();
  EXPECT_FALSE(w.has_changed().has_value());
  ifs->set({});
  EXPECT_FALSE(s->update_direct_addrs());
  EXPECT_EQ(s->direct_addrs(), second);
  rt->block_on(s->close_tasks());
  EXPECT_EQ(s->live_tasks(), 0u);
}

}  // namespace
}  // namespace pemu::socket
