// Gossip over loopback QUIC: three endpoints whose lookups know only A. B and C bootstrap from A and then reach
// each other by endpoint id alone, with the addresses they learnt from each other's gossip peer data. The
// protocol's timers run on a manual clock.
#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "pemu/address_lookup/memory_lookup.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu_gossip/net/gossip.hpp"
#include "pemu_gossip/testing/net_fixture.hpp"
#include "pemu_gossip/testing/swarm.hpp"

namespace pemu_gossip::net::quic_tests {

namespace async = base::async;
namespace gt = pemu_gossip::testing;

bool has_up(const std::vector<api::Event>& evs, const PublicKey& p) {
  for (const auto& e : evs)
    if (auto* u = std::get_if<api::NeighborUp>(&e); u && u->peer == p) return true;
  return false;
}

class GossipQuic : public pemu::test_support::EndpointFixture {};

TEST_F(GossipQuic, PeersFoundThroughGossipPeerDataAlone) {
  // Lives past the run time's tasks (the lookups' sweeps end when the endpoints have gone).
  static async::ManualClock clock;
  pemu::address_lookup::MemoryLookup only_a;
  auto with_lookup = [&](pemu::Builder b) { return std::move(b).address_lookup(only_a.as_service()); };
  pemu::Endpoint a = bind(61, with_lookup), b = bind(62, with_lookup), c = bind(63, with_lookup);
  only_a.add_endpoint_info(a.addr());
  ASSERT_FALSE(a.addr().ip_addrs().empty());

  struct Member {
    std::optional<Gossip> gossip;
    std::optional<pemu::Router> router;
  };
  std::vector<Member> m(3);
  pemu::Endpoint eps[] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    auto g = Builder(proto::GossipConfig{}).clock(clock).rng_seed(i).spawn(GossipNet::from_endpoint(eps[i]), rt->handle());
    ASSERT_TRUE(g.has_value());
    m[i].gossip.emplace(std::move(*g));
    m[i].router.emplace(pemu::Router::builder(eps[i])
                            .accept(pemu::quic::alpn_bytes(kGossipAlpn), std::make_shared<Gossip>(*m[i].gossip))
                            .spawn(rt->handle()));
  }
  auto subscribe = [&](int i, std::vector<PublicKey> boot) {
    gt::Subscription s;
    auto go = [&]() -> asio::awaitable<std::optional<api::GossipTopic>> {
      auto subscribing = m[i].gossip->api().subscribe(gt::topic_of(5), std::move(boot));
      auto t = co_await std::move(subscribing);
      if (!t) co_return std::nullopt;
      co_return std::move(*t);
    };
    auto t = rt->block_on(go());
    EXPECT_TRUE(t.has_value());
    auto [tx, rx] = std::move(*t).split();
    s.sender.emplace(std::move(tx));
    s.reader = rt->spawn(gt::collect(std::move(rx), s.seen));
    return s;
  };
  auto sa = subscribe(0, {});
  auto sb = subscribe(1, {a.id()});
  ASSERT_TRUE(sb.seen->wait([&](const auto& evs) { return has_up(evs, a.id()); }));
  auto sc = subscribe(2, {a.id()});
  // B and C become neighbours: one of them dialled the other by id, resolved through the gossip lookup only.
  EXPECT_TRUE(sc.seen->wait([&](const auto& evs) { return has_up(evs, b.id()); }));
  EXPECT_TRUE(sb.seen->wait([&](const auto& evs) { return has_up(evs, c.id()); }));
  auto lb = m[1].gossip->address_lookup();
  auto lc = m[2].gossip->address_lookup();
  EXPECT_TRUE(lb.resolve(c.id()) != nullptr || lc.resolve(b.id()) != nullptr);
  EXPECT_EQ(only_a.resolve(b.id()), nullptr);
  EXPECT_EQ(only_a.resolve(c.id()), nullptr);

  const std::vector<std::uint8_t> hello{'h', 'i'};
  auto go = [&]() -> asio::awaitable<void> {
    auto sending = sb.sender->broadcast(proto::Bytes(hello));
    auto r = co_await std::move(sending);
    EXPECT_TRUE(r.has_value());
  };
  rt->block_on(go());
  auto got_one = [](const std::vector<api::Event>& evs) {
    for (const auto& e : evs)
      if (std::holds_alternative<api::Received>(e)) return true;
    return false;
  };
  EXPECT_TRUE(sa.seen->wait(got_one));
  EXPECT_TRUE(sc.seen->wait(got_one));
  EXPECT_EQ(sc.seen->received(hello), 1u);

  for (auto& x : m) EXPECT_TRUE(rt->block_on(x.router->shutdown()).has_value());
  for (auto& s : {&sa, &sb, &sc}) s->reader.abort();
  for (auto& ep : eps) close(ep);
}

}  // namespace pemu_gossip::net::quic_tests
