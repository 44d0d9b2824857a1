// The socket's transports beside the IP sockets: custom transports (an in-process pair) and the relay transport
// (through the test relay): mapped sources and destinations, the receive order, failed receives, the local
// addresses and the counters.
#include "pemu/socket/socket.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "base/testing/eventually.hpp"
#include "fixture_relay.hpp"
#include "pemu/testing/custom_pair.hpp"
#include "pemu/testing/log_capture.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_relay/actor/relay_actor.hpp"
#include "pemu_relay/client/builder.hpp"
#include "pemu_relay/home_relay_watch.hpp"
#include "pemu_relay/testing/keys.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pemu::socket {
namespace {

using namespace std::chrono_literals;

struct TransportsTest : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  std::shared_ptr<Socket> bind(SocketOptions o) {
    o.direct_addrs_period_max = std::chrono::milliseconds(0);
    auto s = Socket::bind(rt->handle(), std::move(o));
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  // One receive call; nothing when it failed.
  std::optional<std::vector<quic::Datagram>> recv(quic::DatagramSocket& d, std::size_t max = 8) {
    return rt->block_on([](quic::DatagramSocket& d, std::size_t max) -> asio::awaitable<std::optional<std::vector<quic::Datagram>>> {
      std::vector<quic::Datagram> out;
      auto r = co_await d.recv(out, max);
      if (!r) co_return std::nullopt;
      co_return out;
    }(d, max));
  }
};

using base::testing::eventually;

TEST_F(TransportsTest, FailedReceivesEndInNetworkDownOnlyWhenEveryTransportFailed) {
  struct Case {
    const char* what;
    int custom;           // custom transports bound
    bool one_keeps_going;  // the last custom transport keeps receiving
  };
  const Case cases[] = {
      {"no transports at all", 0, false},
      {"the only custom transport fails", 1, false},
      {"one of two custom transports fails", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture logs({"pemu::socket"});
    SocketOptions o;
    std::vector<std::shared_ptr<testing::CustomEnd>> ends, peers;
    for (int i = 0; i < c.custom; ++i) {
      auto [mine, peer] = testing::custom_pair(static_cast<std::uint64_t>(i + 1));
      ends.push_back(mine);
      peers.push_back(peer);
      o.custom.push_back(mine);
    }
    auto s = bind(std::move(o));
    auto d = s->datagram_socket();
    const std::size_t failing = c.one_keeps_going ? ends.size() - 1 : ends.size();
    for (std::size_t i = 0; i < failing; ++i) {
      ends[i]->fail();
      ends[i]->inject(peers[i]->addr(), {1});  // wakes its waiting receive, which now fails
    }
    ASSERT_TRUE(eventually([&] { return s->live_tasks() == ends.size() - failing; }));
    if (c.one_keeps_going) {
      for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(ends.back()->inject(peers.back()->addr(), {2}));
        auto got = recv(*d);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), 1u);
      }
      EXPECT_EQ(s->receive_failures(), 0u);
    } else {
      for (int round = 0; round < 7; ++round) {
        auto got = recv(*d);
        ASSERT_TRUE(got.has_value()) << round;
        EXPECT_TRUE(got->empty());
      }
      EXPECT_FALSE(recv(*d).has_value());
      EXPECT_EQ(s->receive_failures(), 1u);
      EXPECT_EQ(logs.count("All transports failed to receive. QUIC endpoint will be shutdown.", spdlog::level::warn), 1u);
      EXPECT_EQ(logs.count("All transports failed to receive (1 remaining)", spdlog::level::debug), 1u);
    }
    d.reset();
    rt->block_on(s->close_tasks());
  }
}

// A receive task may also end by an exception out of its wait (an aborted task's next wait throws): the receiver
// already waiting for datagrams is woken all the same, finds the transport gone and returns instead of waiting for
// good.
TEST_F(TransportsTest, AReceiveTaskEndedByAnExceptionWakesTheWaitingReceiver) {
  auto [mine, peer] = testing::custom_pair(1);
  SocketOptions o;
  o.custom = {mine};
  auto s = bind(std::move(o));
  auto d = s->datagram_socket();
  ASSERT_TRUE(eventually([&] { return mine->recv_calls() >= 1; }));
  auto waiting = rt->handle().spawn(
      [](quic::DatagramSocket& d) -> asio::awaitable<std::expected<std::size_t, std::error_code>> {
        std::vector<quic::Datagram> out;
        co_return co_await d.recv(out, 8);
      }(*d));
  std::this_thread::sleep_for(20ms);  // the receiver has found nothing queued and waits
  mine->throw_on_receive();
  ASSERT_TRUE(mine->inject(peer->addr(), {1}));  // wakes the task's receive, which now throws
  ASSERT_TRUE(eventually([&] { return s->live_tasks() == 0; }));
  // Bounded only so that a fault fails here instead of hanging the run.
  auto ended = rt->block_on(base::async::timeout(base::async::steady_clock(), 60s, waiting.join()));
  ASSERT_TRUE(ended.has_value()) << "the waiting receiver was never woken";
  ASSERT_TRUE(ended->has_value());
  // Not the socket's close, so a failed poll: no datagrams yet, network-down only after repeated ones.
  ASSERT_TRUE(ended->value().has_value());
  EXPECT_EQ(ended->value().value(), 0u);
  d.reset();
  rt->block_on(s->close_tasks());
}

TEST_F(TransportsTest, TheReceiveOrderAlternatesSoNoTransportStarvesAnother) {
  auto [x, x_peer] = testing::custom_pair(1);
  auto [y, y_peer] = testing::custom_pair(2);
  SocketOptions o;
  o.custom = {x, y};
  auto s = bind(std::move(o));
  auto d = s->datagram_socket();
  const auto& custom = s->mapped_addrs().custom_addrs;
  auto from_x = custom.get(x_peer->addr()).value().socket_addr();
  auto from_y = custom.get(y_peer->addr()).value().socket_addr();
  // One datagram waits in each transport's queue (its receive task has come back for more).
  ASSERT_TRUE(x->inject(x_peer->addr(), {1}));
  ASSERT_TRUE(y->inject(y_peer->addr(), {2}));
  ASSERT_TRUE(eventually([&] { return x->recv_calls() >= 2 && y->recv_calls() >= 2; }));
  // Custom transports from last to first on the first call, from first to last on the second.
  auto first = recv(*d, 1);
  ASSERT_TRUE(first && first->size() == 1);
  EXPECT_EQ(from_quic(first->at(0).source), from_y);
  ASSERT_TRUE(y->inject(y_peer->addr(), {3}));
  ASSERT_TRUE(eventually([&] { return y->recv_calls() >= 3; }));
  auto second = recv(*d, 1);
  ASSERT_TRUE(second && second->size() == 1);
  EXPECT_EQ(from_quic(second->at(0).source), from_x);
  auto third = recv(*d, 1);
  ASSERT_TRUE(third && third->size() == 1);
  EXPECT_EQ(third->at(0).data, std::vector<std::uint8_t>{3});
  d.reset();
  rt->block_on(s->close_tasks());
}

TEST_F(TransportsTest, CustomTransportsCarryDatagramsAsCustomMappedAddresses) {
  auto [a_end, b_end] = testing::custom_pair(7);
  SocketOptions oa, ob;
  oa.custom = {a_end};
  ob.custom = {b_end};
  auto a = bind(std::move(oa));
  auto b = bind(std::move(ob));
  auto da = a->datagram_socket();
  auto db = b->datagram_socket();
  // No IP socket: the local address is the placeholder, and the custom address is among the local ones.
  EXPECT_EQ(from_quic(da->local_addr()), pemu_base::kPlaceholderLocalAddr);
  ASSERT_EQ(a->local_addrs().size(), 1u);
  ASSERT_NE(a->local_addrs()[0].custom(), nullptr);
  EXPECT_EQ(*a->local_addrs()[0].custom(), a_end->addr());

  const auto to_b = a->mapped_addrs().custom_addrs.get(b_end->addr()).value().socket_addr();
  const std::vector<std::uint8_t> hello(1200, 0x5a);
  ASSERT_TRUE(da->send(to_quic(to_b), hello).has_value());
  auto got = recv(*db);
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ(got->at(0).data, hello);
  const auto from_a = b->mapped_addrs().custom_addrs.find(a_end->addr());
  ASSERT_TRUE(from_a.has_value());
  EXPECT_EQ(from_quic(got->at(0).source), from_a->socket_addr());
  // The reply to that source comes back from the address A sent to.
  ASSERT_TRUE(db->send(got->at(0).source, std::vector<std::uint8_t>(10, 1)).has_value());
  auto back = recv(*da);
  ASSERT_TRUE(back && back->size() == 1);
  EXPECT_EQ(from_quic(back->at(0).source), to_b);
  EXPECT_EQ(a->metrics().send_custom.load(), 1200u);
  EXPECT_EQ(b->metrics().recv_data_custom.load(), 1200u);
  EXPECT_EQ(b->metrics().recv_datagrams.load(), 1u);
  EXPECT_EQ(a->metrics().recv_data_custom.load(), 10u);
  // A custom mapped address never given out goes nowhere.
  const auto unknown = pemu_base::CustomMappedAddr::generate().value().socket_addr();
  EXPECT_FALSE(da->send(to_quic(unknown), hello).has_value());
  da.reset();
  db.reset();
  rt->block_on(a->close_tasks());
  rt->block_on(b->close_tasks());
}

// The relay side: two or three sockets whose relay transports use the test relay.
const fixture_relay::RelayIdentity& tr_identity() {
  static const auto id = fixture_relay::create_identity({"127.0.0.1"}).value();
  return id;
}

SocketOptions tr_relay_options(std::uint8_t key) {
  auto config = std::make_shared<relay::actor::RelayActorConfig>();
  config->clock = &base::async::steady_clock();
  config->make_dialer = [key](const pemu_base::RelayUrl& url) {
    auto b = std::make_shared<relay::client::ClientBuilder>(
        url, relay::testing::signing_key(key),
        pemu_dns::DnsResolver::builder().use_system_config(false).fallback_mode(std::nullopt).build());
    b->tls_client_config(
        relay::client::TlsClientConfig::make(pemu_base::CaTlsConfig::only_roots({tr_identity().ca.cert_der})).value());
    return relay::actor::client_dialer(b);
  };
  SocketOptions o;
  o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
  o.relay = RelayTransportOptions{config,
                                  pemu_base::PublicKey::from_bytes(relay::testing::endpoint_id(key)).value(),
                                  base::async::CancellationToken()};
  return o;
}

pemu_base::PublicKey tr_id(std::uint8_t key) {
  return pemu_base::PublicKey::from_bytes(relay::testing::endpoint_id(key)).value();
}

bool tr_connected(const Socket& s) {
  return eventually([&] {
    auto v = s.home_relay_watch()->get();
    return v && v->state.kind() == relay::RelayConnectionState::Kind::Connected;
  });
}

TEST_F(TransportsTest, RelayDatagramsComeFromRelayMappedAddressesAndRepliesGoBack) {
  fixture_relay::Options ro;
  ro.tls = tr_identity();
  auto server = fixture_relay::Server::start(ro).value();
  const auto url = pemu_base::RelayUrl::parse(server->relay_url("127.0.0.1")).value();
  auto a = bind(tr_relay_options(41));
  auto b = bind(tr_relay_options(42));
  auto oc = tr_relay_options(43);
  oc.max_relay_addrs = 1;
  auto c = bind(std::move(oc));
  auto da = a->datagram_socket();
  auto db = b->datagram_socket();
  auto dc = c->datagram_socket();
  EXPECT_FALSE(a->my_relay().has_value());
  EXPECT_EQ(from_quic(da->local_addr()), pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, a->ip_bind_addrs()[0].port));
  for (auto* s : {a.get(), b.get(), c.get()}) s->relay_network_change(url);
  ASSERT_TRUE(tr_connected(*a));
  ASSERT_TRUE(tr_connected(*b));
  ASSERT_TRUE(tr_connected(*c));
  EXPECT_EQ(a->my_relay(), url);
  const auto locals = a->local_addrs();
  ASSERT_EQ(locals.size(), 2u);
  ASSERT_NE(locals[1].relay(), nullptr);
  EXPECT_EQ(*locals[1].relay(), (pemu_base::RelayAddr{url, tr_id(41)}));
  // With a relay address the placeholder counts as the IPv6 local address.
  EXPECT_EQ(from_quic(da->local_addr()), pemu_base::kPlaceholderLocalAddr);

  // A knows B only by its relay: the nominal address of B goes through the relay.
  address_lookup::AddressLookupServices none;
  ASSERT_TRUE(rt->block_on(a->resolve_remote(pemu_base::EndpointAddr(tr_id(42)).with_relay_url(url), none)).has_value());
  const auto nominal_b = a->mapped_addr(tr_id(42)).value().socket_addr();
  const std::vector<std::uint8_t> hello(1000, 0x33);
  ASSERT_TRUE(da->send(to_quic(nominal_b), hello).has_value());
  auto got = recv(*db);
  ASSERT_TRUE(got && got->size() == 1);
  EXPECT_EQ(got->at(0).data, hello);
  const auto from_a = b->mapped_addrs().relay_addrs.find(pemu_base::RelayAddr{url, tr_id(41)});
  ASSERT_TRUE(from_a.has_value());
  EXPECT_EQ(from_quic(got->at(0).source), from_a->socket_addr());
  EXPECT_EQ(b->metrics().recv_data_relay.load(), 1000u);
  // B replies to the relay mapped source; A sees it from the relay mapped address of (relay, B).
  ASSERT_TRUE(db->send(got->at(0).source, std::vector<std::uint8_t>(20, 2)).has_value());
  auto back = recv(*da);
  ASSERT_TRUE(back && back->size() == 1);
  const auto from_b = a->mapped_addrs().relay_addrs.find(pemu_base::RelayAddr{url, tr_id(42)});
  ASSERT_TRUE(from_b.has_value());
  EXPECT_EQ(from_quic(back->at(0).source), from_b->socket_addr());
  // Every datagram of one (relay, sender) pair has the same source.
  ASSERT_TRUE(db->send(got->at(0).source, std::vector<std::uint8_t>(20, 3)).has_value());
  auto again = recv(*da);
  ASSERT_TRUE(again && again->size() == 1);
  EXPECT_EQ(again->at(0).source, back->at(0).source);

  // C's relay address map holds one pinned entry: a datagram from another sender has no source to give.
  testing::LogCapture logs({"pemu::socket"});
  auto pinned = c->mapped_addrs().relay_addrs.pin(pemu_base::RelayAddr{url, tr_id(99)});
  ASSERT_TRUE(pinned.has_value());
  ASSERT_TRUE(rt->block_on(a->resolve_remote(pemu_base::EndpointAddr(tr_id(43)).with_relay_url(url), none)).has_value());
  ASSERT_TRUE(da->send(to_quic(a->mapped_addr(tr_id(43)).value().socket_addr()), hello).has_value());
  ASSERT_TRUE(eventually([&] { return c->metrics().recv_relay_unmapped.load(std::memory_order_acquire) == 1; }));
  EXPECT_GE(logs.count("dropping relay datagram", spdlog::level::warn), 1u);
  EXPECT_EQ(c->metrics().recv_data_relay.load(), 0u);
  EXPECT_FALSE(c->mapped_addrs().relay_addrs.find(pemu_base::RelayAddr{url, tr_id(41)}).has_value());
  EXPECT_GE(server->counters().datagrams_forwarded, 4u);

  da.reset();
  db.reset();
  dc.reset();
  for (auto* s : {a.get(), b.get(), c.get()}) rt->block_on(s->close_tasks());
}

}  // namespace
}  // namespace pemu::socket
