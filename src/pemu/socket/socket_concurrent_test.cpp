// The socket layer alone: datagrams to a remote's nominal address leave for its selected direct path, replies come
// in from both families' sockets, unknown nominal addresses go nowhere, and closing stops resolving, registration
// and the receive tasks.
#include "pemu/socket/socket.hpp"

#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace pemu::socket {
namespace {

pemu_base::PublicKey id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b;
  b.fill(n);
  return pemu_base::SecretKey::from_bytes(b).public_key();
}

struct SocketTest : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  std::shared_ptr<Socket> bind(std::vector<IpConfig> ip) {
    SocketOptions o;
    o.ip = std::move(ip);
    auto s = Socket::bind(rt->handle(), std::move(o));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
};

TEST_F(SocketTest, ANominalAddressReachesTheRemotesPathAndRepliesComeBack) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  auto quic_side = s->datagram_socket();
  auto peer = quic::open_udp(quic::ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(peer.has_value());
  const auto peer_addr = from_quic((*peer)->local_addr());
  s->add_remote_addrs(id(1), std::span(&peer_addr, 1));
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
  // A remote with no known path: nothing leaves.
  const auto unknown = s->mapped_addr(id(2));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(quic_side->send(to_quic(unknown->socket_addr()), hello).error(), std::errc::host_unreachable);
  quic_side.reset();
  rt->block_on(s->close_tasks());
  EXPECT_EQ(s->live_tasks(), 0u);
  EXPECT_TRUE(s->is_closed());
}

TEST_F(SocketTest, CandidatesKeepTheOrderFirstLearntAndEachRemoteIsCapped) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  const auto a = pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 1000);
  const auto b = pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 2000);
  s->add_remote_addrs(id(1), std::span(&a, 1));
  s->add_remote_addrs(id(1), std::span(&b, 1));
  s->add_remote_addrs(id(1), std::span(&a, 1));
  EXPECT_EQ(s->remote_addrs(id(1)), (std::vector{a, b}));
  // Candidates are not a path: only traffic proves one.
  EXPECT_FALSE(s->selected_path(id(1)).has_value());
  EXPECT_TRUE(s->has_path(id(1)));
  // An address no socket can send to (no IPv6 socket here) is kept but gives no path.
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  const auto only6 = pemu_base::SocketAddr::v6_of(v6, 3000);
  s->add_remote_addrs(id(2), std::span(&only6, 1));
  EXPECT_EQ(s->remote_addrs(id(2)).size(), 1u);
  EXPECT_FALSE(s->has_path(id(2)));
  // Beyond the cap the oldest go.
  std::vector<pemu_base::SocketAddr> many;
  for (std::uint16_t p = 1; p <= 40; ++p) many.push_back(pemu_base::SocketAddr::v4_of({127, 0, 0, 2}, p));
  s->add_remote_addrs(id(1), many);
  EXPECT_EQ(s->remote_addrs(id(1)), std::vector(many.end() - 16, many.end()));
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

TEST_F(SocketTest, WithoutAProvenPathADatagramGoesToEveryCandidateButOurOwn) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  auto quic_side = s->datagram_socket();
  auto p1 = loopback_peer();
  auto p2 = loopback_peer();
  const auto a1 = from_quic(p1->local_addr());
  const auto a2 = from_quic(p2->local_addr());
  const auto own = s->ip_bind_addrs().at(0);
  const std::vector<pemu_base::SocketAddr> ticket = {a1, own, a2};
  s->add_remote_addrs(id(1), ticket);
  const auto nominal = to_quic(s->mapped_addr(id(1))->socket_addr());
  const std::vector<std::uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(quic_side->send(nominal, hello).has_value());
  // One copy to each candidate, none to this socket itself.
  ASSERT_EQ(s->bytes_sent(), 2 * hello.size());
  EXPECT_EQ(receive(*rt, *p1, 1).at(0).data, hello);
  EXPECT_EQ(receive(*rt, *p2, 1).at(0).data, hello);
  // A batch takes the same copies.
  const quic::Transmit t{nominal, hello};
  ASSERT_EQ(quic_side->send_batch(std::span(&t, 1)).value_or(0), 1u);
  EXPECT_EQ(s->bytes_sent(), 4 * hello.size());
  EXPECT_EQ(receive(*rt, *p1, 1).at(0).data, hello);
  EXPECT_EQ(receive(*rt, *p2, 1).at(0).data, hello);

  // However many candidates there are, a datagram goes out at most kMaxFanOut times.
  std::vector<pemu_base::SocketAddr> many;
  for (std::uint16_t p = 1; p <= 12; ++p) many.push_back(pemu_base::SocketAddr::v4_of({127, 0, 0, 3}, p));
  s->add_remote_addrs(id(2), many);
  ASSERT_TRUE(quic_side->send(to_quic(s->mapped_addr(id(2))->socket_addr()), hello).has_value());
  EXPECT_EQ(s->bytes_sent(), (4 + kMaxFanOut) * hello.size());

  // A remote known only at our own address has no path.
  s->add_remote_addrs(id(3), std::span(&own, 1));
  EXPECT_FALSE(s->has_path(id(3)));
  EXPECT_FALSE(quic_side->send(to_quic(s->mapped_addr(id(3))->socket_addr()), hello).has_value());
  quic_side.reset();
  rt->block_on(s->close_tasks());
}

TEST_F(SocketTest, AProvenPathTakesTheDatagramsAloneUntilTheRemotesLastConnectionEnds) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  auto quic_side = s->datagram_socket();
  auto p1 = loopback_peer();
  auto p2 = loopback_peer();
  const auto a1 = from_quic(p1->local_addr());
  const auto a2 = from_quic(p2->local_addr());
  const std::vector<pemu_base::SocketAddr> ticket = {a1, a2};
  s->add_remote_addrs(id(1), ticket);
  const auto nominal = to_quic(s->mapped_addr(id(1))->socket_addr());
  const std::vector<std::uint8_t> hello = {1, 2, 3};

  quic_side->connection_started(7, nominal);
  ASSERT_FALSE(s->selected_path(id(1)).has_value());
  quic_side->source_proven(7, nominal, to_quic(a2), raw(id(1)));
  ASSERT_EQ(s->selected_path(id(1)), a2);
  ASSERT_TRUE(quic_side->send(nominal, hello).has_value());
  ASSERT_EQ(s->bytes_sent(), hello.size());
  EXPECT_EQ(receive(*rt, *p2, 1).at(0).data, hello);

  // Someone else's word for the remote's address is a candidate: the live traffic stays where it is.
  const auto foreign = pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 9);
  s->add_remote_addrs(id(1), std::span(&foreign, 1));
  ASSERT_EQ(s->selected_path(id(1)), a2);
  EXPECT_EQ(s->remote_addrs(id(1)), (std::vector{a1, a2, foreign}));
  ASSERT_TRUE(quic_side->send(nominal, hello).has_value());
  ASSERT_EQ(s->bytes_sent(), 2 * hello.size());
  EXPECT_EQ(receive(*rt, *p2, 1).at(0).data, hello);

  // Authenticated traffic from another source proves the peer there: a second connection (here, an accepted one
  // that the remote's key names) moves the path.
  const quic::SocketAddr accepted_nominal = to_quic(a1);
  quic_side->source_proven(8, accepted_nominal, to_quic(a1), raw(id(1)));
  EXPECT_EQ(s->selected_path(id(1)), a1);
  // One of two connections ends: the path stays; the last one ends: datagrams go to every candidate again.
  quic_side->connection_finished(7);
  EXPECT_EQ(s->selected_path(id(1)), a1);
  quic_side->connection_finished(8);
  EXPECT_FALSE(s->selected_path(id(1)).has_value());
  ASSERT_TRUE(quic_side->send(nominal, hello).has_value());
  EXPECT_EQ(s->bytes_sent(), 5 * hello.size());
  quic_side->connection_finished(8);  // told twice: nothing more happens
  quic_side.reset();
  rt->block_on(s->close_tasks());
}

TEST_F(SocketTest, ALiveConnectionKeepsItsMappedAddressPastTheMapsCap) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  auto quic_side = s->datagram_socket();
  auto peer = loopback_peer();
  const auto addr = from_quic(peer->local_addr());
  s->add_remote_addrs(id(1), std::span(&addr, 1));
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
  ASSERT_EQ(s->bytes_sent(), hello.size());
  EXPECT_EQ(receive(*rt, *peer, 1).at(0).data, hello);
  quic_side->connection_finished(1);
  quic_side.reset();
  rt->block_on(s->close_tasks());
}

TEST_F(SocketTest, OnlyRealAddressesAreRecorded) {
  auto s = bind({IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)});
  const auto nominal = to_quic(s->mapped_addr(id(1))->socket_addr());
  const std::pair<const char*, quic::SocketAddr> not_real[] = {
      {"[::]:0", quic::SocketAddr{}},
      {"0.0.0.0 with a port", quic::ipv4_addr(0, 0, 0, 0, 9)},
      {"no port", quic::ipv4_addr(127, 0, 0, 1, 0)},
      {"a mapped address", nominal},
  };
  for (const auto& [name, a] : not_real) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(s->register_connection(id(1), a).has_value());
    const auto as_given = from_quic(a);
    s->add_remote_addrs(id(1), std::span(&as_given, 1));
    EXPECT_TRUE(s->remote_addrs(id(1)).empty());
  }
  ASSERT_TRUE(s->register_connection(id(1), quic::ipv4_addr(127, 0, 0, 1, 9)).has_value());
  EXPECT_EQ(s->remote_addrs(id(1)), (std::vector{pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 9)}));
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
  auto reg = s->register_connection(id(1), quic::ipv4_addr(127, 0, 0, 1, 9));
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().to_string(), "endpoint state actor stopped");
  rt->block_on(s->close_tasks());
}

TEST_F(SocketTest, DirectAddrsArePublishedOnlyWhenTheyChange) {
  auto ifs = std::make_shared<std::vector<pemu_base::IpAddr>>(
      std::vector<pemu_base::IpAddr>{pemu_base::IpAddr::v4_of({127, 0, 0, 1})});
  SocketOptions o;
  o.ip = {IpConfig::v4({0, 0, 0, 0}, 0, 0, true, false)};
  o.interfaces = [ifs] { return *ifs; };  // read on the test's thread only: no refresh task below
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
  *ifs = {pemu_base::IpAddr::v4_of({192, 0, 2, 3}), pemu_base::IpAddr::v4_of({127, 0, 0, 1})};
  EXPECT_TRUE(s->update_direct_addrs());
  ASSERT_TRUE(w.has_changed().has_value());
  EXPECT_TRUE(*w.has_changed());
  const std::vector<DirectAddr> second = {{pemu_base::SocketAddr::v4_of({192, 0, 2, 3}, port), DirectAddrKind::Local},
                                          {pemu_base::SocketAddr::v4_of({203, 0, 113, 1}, 9), DirectAddrKind::Config}};
  EXPECT_EQ(*w.borrow_and_update(), second);
  EXPECT_EQ(s->direct_addrs(), second);

  // Closing ends the watch and publishes nothing more; the last set stays readable.
  s->begin_close();
  EXPECT_FALSE(w.has_changed().has_value());
  *ifs = {};
  EXPECT_FALSE(s->update_direct_addrs());
  EXPECT_EQ(s->direct_addrs(), second);
  rt->block_on(s->close_tasks());
  EXPECT_EQ(s->live_tasks(), 0u);
}

}  // namespace
}  // namespace pemu::socket
