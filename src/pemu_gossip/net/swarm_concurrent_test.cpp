// Gossip actors on the in-memory network: ten actors joined through a chain of bootstrap peers deliver every
// broadcast to all exactly once (a burst of 1,000 too), members leave and rejoin, a peer that never reads is
// dropped while the others keep receiving, and a peer that sends oversize frames or garbage breaks nobody else.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "base/endian.hpp"
#include "base/testing/co_assert.hpp"
#include "pemu_gossip/net/gossip.hpp"
#include "pemu_gossip/testing/net_fixture.hpp"
#include "pemu_gossip/testing/swarm.hpp"

namespace pemu_gossip::net::swarm_tests {

namespace async = base::async;
namespace gt = pemu_gossip::testing;
using Bytes = std::vector<std::uint8_t>;

Bytes content_of(std::size_t from, std::size_t n, std::size_t size = 16) {
  Bytes b(size, 0);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((from * 131 + n * 7 + i) & 0xff);
  b[0] = static_cast<std::uint8_t>(from);
  b[1] = static_cast<std::uint8_t>(n & 0xff);
  b[2] = static_cast<std::uint8_t>(n >> 8);
  return b;
}

bool has_neighbor(const std::vector<api::Event>& evs) {
  std::set<PublicKey> up;
  for (const auto& e : evs) {
    if (auto* u = std::get_if<api::NeighborUp>(&e)) up.insert(u->peer);
    if (auto* d = std::get_if<api::NeighborDown>(&e)) up.erase(d->peer);
  }
  return !up.empty();
}

// The current neighbours of one subscriber, from the events it has read.
std::set<PublicKey> neighbors_of(gt::Collected& c) {
  std::lock_guard l(c.mu);
  std::set<PublicKey> up;
  for (const auto& e : c.events) {
    if (auto* u = std::get_if<api::NeighborUp>(&e)) up.insert(u->peer);
    if (auto* d = std::get_if<api::NeighborDown>(&e)) up.erase(d->peer);
  }
  return up;
}

// Waits (bounded) until the members, all but `skip`, form one connected overlay of their own. A link counts once
// both of its ends hold it: a member that has taken a neighbour in, but whose neighbour has not yet heard its
// answer, is not reached by that neighbour's broadcasts yet.
bool wait_connected(gt::MemorySwarm& s, std::vector<gt::Subscription>& subs, const std::set<std::size_t>& skip = {}) {
  for (int round = 0; round < 3000; ++round) {
    std::map<PublicKey, std::set<PublicKey>> held;
    std::set<PublicKey> members;
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (skip.contains(i)) continue;
      members.insert(s.id(i));
      held[s.id(i)] = neighbors_of(*subs[i].seen);
    }
    std::set<PublicKey> seen{*members.begin()};
    std::vector<PublicKey> todo{*members.begin()};
    while (!todo.empty()) {
      auto p = todo.back();
      todo.pop_back();
      for (const auto& q : held[p])
        if (members.contains(q) && held[q].contains(p) && seen.insert(q).second) todo.push_back(q);
    }
    if (seen == members) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void broadcast(gt::MemorySwarm& s, gt::Subscription& sub, Bytes content) {
  auto go = [&]() -> asio::awaitable<void> {
    auto sending = sub.sender->broadcast(proto::Bytes(std::move(content)));
    auto r = co_await std::move(sending);
    EXPECT_TRUE(r.has_value());
  };
  s.rt().block_on(go());
}

class GossipSwarm : public ::testing::Test {
 protected:
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(4);
  const proto::TopicId topic_ = gt::topic_of(0x42);

  // Every node subscribed with the previous one as its bootstrap peer, once that one has a neighbour (so that each
  // join from the third on walks on past its contact and links the joiner to an earlier member as well); returns
  // once each has a neighbour and the overlay is connected.
  std::vector<gt::Subscription> chain(gt::MemorySwarm& s) {
    std::vector<gt::Subscription> subs;
    for (std::size_t i = 0; i < s.size(); ++i) {
      std::vector<PublicKey> boot;
      if (i > 0) boot.push_back(s.id(i - 1));
      if (i > 1) {
        EXPECT_TRUE(subs[i - 1].seen->wait(has_neighbor)) << "node " << i - 1;
      }
      subs.push_back(s.subscribe(i, topic_, boot));
    }
    for (auto& sub : subs) EXPECT_TRUE(sub.seen->wait(has_neighbor));
    EXPECT_TRUE(wait_connected(s, subs)) << "the overlay did not become connected";
    return subs;
  }

  // Every node but `from` has received `content` exactly once (after waiting for all of them).
  void expect_everywhere_once(std::vector<gt::Subscription>& subs, std::size_t from, const Bytes& content,
                              const std::set<std::size_t>& skip = {}) {
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (i == from || skip.contains(i)) continue;
      bool arrived = subs[i].seen->wait(
          [&](const std::vector<api::Event>& evs) {
            for (const auto& e : evs)
              if (auto* r = std::get_if<api::Received>(&e); r && r->message.content == proto::Bytes(content)) return true;
            return false;
          },
          std::chrono::seconds(30));
      EXPECT_TRUE(arrived) << "node " << i;
      EXPECT_EQ(subs[i].seen->received(content), 1u) << "node " << i;
    }
    EXPECT_EQ(subs[from].seen->received(content), 0u);
  }
};

TEST_F(GossipSwarm, TenActorsDeliverEveryBroadcastToAllExactlyOnce) {
  gt::MemorySwarm s(*rt_, gt::SwarmOptions{});
  auto subs = chain(s);
  for (std::size_t from : {0u, 4u, 9u}) {
    auto c = content_of(from, 1);
    broadcast(s, subs[from], c);
    expect_everywhere_once(subs, from, c);
  }
  // A burst of 1,000 from one member.
  const std::size_t burst = 1000;
  for (std::size_t n = 0; n < burst; ++n) broadcast(s, subs[3], content_of(3, 100 + n));
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (i == 3) continue;
    EXPECT_TRUE(subs[i].seen->wait(
        [&](const std::vector<api::Event>& evs) {
          std::size_t n = 0;
          for (const auto& e : evs) n += std::holds_alternative<api::Received>(e) ? 1 : 0;
          return n >= burst + 3 - (i == 0 || i == 4 || i == 9 ? 1 : 0);
        },
        std::chrono::seconds(60)))
        << "node " << i << ": " << subs[i].seen->received_total() << " received, "
        << subs[i].seen->count([](const api::Event& e) { return std::holds_alternative<api::Lagged>(e); }) << " lagged";
    std::set<Bytes> distinct;
    std::size_t total = 0;
    std::lock_guard l(subs[i].seen->mu);
    for (const auto& e : subs[i].seen->events)
      if (auto* r = std::get_if<api::Received>(&e)) {
        auto sp = r->message.content.span();
        distinct.emplace(sp.begin(), sp.end());
        ++total;
      }
    EXPECT_EQ(distinct.size(), total) << "node " << i << " got a message twice";
  }
}

TEST_F(GossipSwarm, MembersLeaveAndRejoin) {
  gt::MemorySwarm s(*rt_, gt::SwarmOptions{});
  auto subs = chain(s);
  // The membership mends a departure from its members' other links and the peers they hold in reserve: the others
  // must be connected without node 5 before it goes (the joins' walks link them past it).
  ASSERT_TRUE(wait_connected(s, subs, {5})) << "the overlay still hangs on node 5";
  // Node 5 drops its topic altogether; its neighbours see it go.
  subs[5].sender.reset();
  subs[5].reader.abort();
  auto left = s.id(5);
  std::size_t saw_down = 0;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (i == 5) continue;
    bool had = subs[i].seen->count([&](const api::Event& e) {
      auto* u = std::get_if<api::NeighborUp>(&e);
      return u && u->peer == left;
    }) > 0;
    if (!had) continue;
    EXPECT_TRUE(subs[i].seen->wait([&](const std::vector<api::Event>& evs) {
      for (const auto& e : evs)
        if (auto* d = std::get_if<api::NeighborDown>(&e); d && d->peer == left) return true;
      return false;
    })) << "node " << i;
    ++saw_down;
  }
  EXPECT_GT(saw_down, 0u);
  EXPECT_TRUE(wait_connected(s, subs, {5})) << "the overlay did not repair";
  // Everyone else still gets broadcasts.
  auto c1 = content_of(0, 2);
  broadcast(s, subs[0], c1);
  expect_everywhere_once(subs, 0, c1, {5});
  // Node 5 joins again through node 0 and receives what is sent next.
  subs[5] = s.subscribe(5, topic_, {s.id(0)});
  EXPECT_TRUE(subs[5].seen->wait(has_neighbor));
  EXPECT_TRUE(wait_connected(s, subs));
  auto c2 = content_of(9, 3);
  broadcast(s, subs[9], c2);
  expect_everywhere_once(subs, 9, c2);
}

// A peer that joins the topic through member 0 and then never reads what it is sent.
struct DeafPeer {
  DeafPeer(gt::MemorySwarm& s, const proto::TopicId& topic, std::uint8_t seed) {
    auto [tx, rx] = async::channel<pemu::Connection>(64);
    accepted_rx = std::move(rx);
    pemu::testing::MemoryNodeOptions mo;
    mo.transport.stream_receive_window = 4096;
    mo.transport.receive_window = 16384;
    node = pemu::testing::MemoryNode::spawn(s.net(), seed, {{std::string(kGossipAlpn), std::make_shared<gt::CaptureHandler>(tx)}},
                                            s.rt().handle(), mo);
    auto go = [&]() -> asio::awaitable<void> {
      auto dialing = node->dialer().connect(pemu_base::EndpointAddr(s.id(0)), pemu::quic::alpn_bytes(kGossipAlpn));
      auto c = co_await std::move(dialing);
      CO_ASSERT(c.has_value());
      conn.emplace(std::move(*c));
      auto st = co_await conn->open_uni();
      CO_ASSERT(st.has_value());
      auto join = gt::header_of(topic);
      auto f = gt::frame_of(proto::topic::Message{proto::hyparview::Message(proto::hyparview::Join{})});
      join.insert(join.end(), f.begin(), f.end());
      auto w = co_await st->write_all(join);
      CO_ASSERT(w.has_value());
      stream.emplace(std::move(*st));
    };
    s.rt().block_on(go());
  }
  ~DeafPeer() {
    stream.reset();
    conn.reset();
    accepted_rx.close();
  }
  std::unique_ptr<pemu::testing::MemoryNode> node;
  async::Receiver<pemu::Connection> accepted_rx;
  std::optional<pemu::Connection> conn;
  std::optional<pemu::quic::SendStream> stream;
};

TEST_F(GossipSwarm, APeerThatNeverReadsIsDisconnectedWhileTheOthersKeepReceiving) {
  gt::SwarmOptions o;
  o.nodes = 5;
  o.actor.max_queued_bytes = 64 * 1024;
  gt::MemorySwarm s(*rt_, o);
  auto subs = chain(s);
  DeafPeer deaf(s, topic_, 99);
  ASSERT_TRUE(subs[0].seen->wait([&](const std::vector<api::Event>& evs) {
    for (const auto& e : evs)
      if (auto* u = std::get_if<api::NeighborUp>(&e); u && u->peer == deaf.node->id()) return true;
    return false;
  })) << "the deaf peer never became a neighbour";
  // 300 KiB of broadcasts: far more than the deaf peer's windows and its bound. They go in bursts of 16 KiB, each
  // once the members have the last: what piles up for the deaf peer grows past its bound, while a member slowed by
  // a busy machine never holds a quarter of it (it would be dropped as rightly as the deaf peer).
  const std::size_t n = 300;
  const std::size_t burst = 16;
  auto members_have = [&](std::size_t count) {
    for (std::size_t i = 1; i < subs.size(); ++i)
      EXPECT_TRUE(subs[i].seen->wait([&](const std::vector<api::Event>& evs) {
        std::size_t got = 0;
        for (const auto& e : evs) got += std::holds_alternative<api::Received>(e) ? 1 : 0;
        return got >= count;
      })) << "node " << i << " has " << subs[i].seen->received_total() << " of " << count;
  };
  for (std::size_t k = 0; k < n; ++k) {
    broadcast(s, subs[0], content_of(0, 1000 + k, 1024));
    if ((k + 1) % burst == 0 || k + 1 == n) members_have(k + 1);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(subs[0].seen->wait([&](const std::vector<api::Event>& evs) {
    for (const auto& e : evs)
      if (auto* d = std::get_if<api::NeighborDown>(&e); d && d->peer == deaf.node->id()) return true;
    return false;
  })) << "the deaf peer was never dropped";
  EXPECT_GE(s.gossip(0).metrics().peers_overflowed.load(), 1u);
  // Each member received as many as were sent, no more.
  for (std::size_t i = 1; i < subs.size(); ++i) EXPECT_EQ(subs[i].seen->received_total(), n) << "node " << i;
  auto after = content_of(2, 5000);
  broadcast(s, subs[2], after);
  expect_everywhere_once(subs, 2, after);
}

TEST_F(GossipSwarm, APeerSendingOversizeFramesOrGarbageBreaksNobodyElse) {
  gt::SwarmOptions o;
  o.nodes = 4;
  gt::MemorySwarm s(*rt_, o);
  auto subs = chain(s);
  auto client = pemu::testing::MemoryNode::client(s.net(), 98, rt_->handle());
  auto go = [&]() -> asio::awaitable<void> {
    for (std::size_t target = 0; target < s.size(); ++target) {
      auto dialing = client->dialer().connect(pemu_base::EndpointAddr(s.id(target)), pemu::quic::alpn_bytes(kGossipAlpn));
      auto c = co_await std::move(dialing);
      CO_ASSERT(c.has_value());
      const std::size_t max = o.config.max_message_size;
      std::vector<Bytes> streams;
      Bytes big = gt::header_of(topic_);
      Bytes prefix{0, 0, 0, 0};
      base::endian::store_be<std::uint32_t>(prefix.data(), static_cast<std::uint32_t>(max + 1));
      big.insert(big.end(), prefix.begin(), prefix.end());
      big.resize(big.size() + max + 1, 0x5a);
      streams.push_back(big);
      Bytes garbage = gt::header_of(topic_);
      garbage.insert(garbage.end(), {0, 0, 0, 8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
      streams.push_back(garbage);
      streams.push_back(Bytes{0xde, 0xad});
      for (const auto& bytes : streams) {
        auto st = co_await c->open_uni();
        CO_ASSERT(st.has_value());
        auto w = co_await st->write_all(bytes);
        (void)w;
        (void)st->finish();
      }
    }
  };
  rt_->block_on(go());
  for (std::size_t from = 0; from < s.size(); ++from) {
    auto c = content_of(from, 7);
    broadcast(s, subs[from], c);
    expect_everywhere_once(subs, from, c);
  }
  rt_->block_on(client->shutdown());
}

}  // namespace pemu_gossip::net::swarm_tests
