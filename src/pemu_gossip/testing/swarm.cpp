// Gossip actors on the in-memory network.
#include "pemu_gossip/testing/swarm.hpp"

#include <gtest/gtest.h>

namespace pemu_gossip::testing {

// Runs gossip actors over an in-memory network and lets blocking test code watch what they
// receive. A node is spawned with a handler that holds no gossip yet; gossip is then spawned on
// that node's id and dialer and set into the handler, and a connection arriving before that is
// refused with NotAllowed. Subscribing blocks on the runtime, then leaves a task that moves events
// from the receiver into a shared Collected. That object's mutex and condition variable are the
// link between the task and the waiting thread.
asio::awaitable<std::expected<void, pemu::AcceptError>> LateGossipHandler::accept(pemu::Connection conn) const {
  std::optional<net::Gossip> g;
  {
    std::lock_guard l(mu_);
    g = g_;
  }
  if (!g) co_return std::unexpected(pemu::AcceptError(pemu::AcceptErrorKind::NotAllowed));
  auto accepting = g->accept(std::move(conn));
  co_return co_await std::move(accepting);
}

asio::awaitable<void> LateGossipHandler::shutdown() const {
  std::optional<net::Gossip> g;
  {
    std::lock_guard l(mu_);
    // The copy is taken under the lock and used after it, so the mutex is not held across the
    // co_await below.
    g = g_;
  }
  if (g) co_await g->shutdown();
}

void LateGossipHandler::set(net::Gossip g) {
  std::lock_guard l(mu_);
  g_ = std::move(g);
}

void LateGossipHandler::clear() {
  std::lock_guard l(mu_);
  g_.reset();
}

std::size_t Collected::count(const std::function<bool(const api::Event&)>& pred) {
  std::lock_guard l(mu);
  std::size_t n = 0;
  for (const auto& e : events) n += pred(e) ? 1 : 0;
  return n;
}

bool Collected::wait(const std::function<bool(const std::vector<api::Event>&)>& pred, std::chrono::milliseconds bound) {
  std::unique_lock l(mu);
  // The predicate runs with mu held, so it must not call count or received, which lock the same
  // non-recursive mutex.
  return cv.wait_for(l, bound, [&] { return pred(events); });
}

std::size_t Collected::received(std::span<const std::uint8_t> content) {
  return count([&](const api::Event& e) {
    auto* r = std::get_if<api::Received>(&e);
    if (!r) return false;
    auto c = r->message.content.span();
    // The four-iterator form compares lengths too, so a message that only starts with the content
    // does not count.
    return std::equal(c.begin(), c.end(), content.begin(), content.end());
  });
}

std::size_t Collected::received_total() {
  return count([](const api::Event& e) { return std::holds_alternative<api::Received>(e); });
}

asio::awaitable<void> collect(api::GossipReceiver rx, std::shared_ptr<Collected> into) {
  for (;;) {
    auto ev = co_await rx.next();
    // Locked only after the co_await has finished, so the task never suspends while it holds the
    // mutex.
    std::lock_guard l(into->mu);
    if (!ev) {
      into->ended = true;
      into->cv.notify_all();
      co_return;
    }
    into->events.push_back(std::move(*ev));
    into->cv.notify_all();
  }
}

MemorySwarm::MemorySwarm(base::async::Runtime& rt, SwarmOptions o) : rt_(rt), net_(base::async::steady_clock()) {
  for (std::size_t i = 0; i < o.nodes; ++i) {
    Node n;
    n.handler = std::make_shared<LateGossipHandler>();
    pemu::testing::MemoryNodeOptions mo;
    mo.transport = o.transport;
    n.node = pemu::testing::MemoryNode::spawn(net_, static_cast<std::uint8_t>(o.first_seed + i),
                                              {{std::string(net::kGossipAlpn), n.handler}}, rt.handle(), mo);
    net::GossipNet gn{n.node->id(), n.node->shared_dialer(), nullptr, std::nullopt};
    net::Builder b(o.config);
    // Each node gets its own seed, 1000 for node 0 and 1001 for node 1, so the actors do not share
    // one random sequence.
    b.options(o.actor).rng_seed(1000 + i);
    if (o.clock) b.clock(*o.clock);
    auto g = b.spawn(std::move(gn), rt.handle());
    EXPECT_TRUE(g.has_value());
    n.gossip.emplace(std::move(*g));
    n.handler->set(*n.gossip);
    nodes_.push_back(std::move(n));
  }
}

MemorySwarm::~MemorySwarm() {
  for (auto& n : nodes_) {
    // The node shuts down while its handler still holds the gossip; both references are dropped
    // only afterwards.
    if (n.node) rt_.block_on(n.node->shutdown());
    n.handler->clear();
    n.gossip.reset();
  }
  nodes_.clear();
}

Subscription MemorySwarm::subscribe(std::size_t i, const proto::TopicId& topic,
                                    std::vector<pemu_base::PublicKey> bootstrap, std::size_t event_capacity) {
  Subscription s;
  auto api = gossip(i).api();
  // The coroutine captures locals by reference, which holds because block_on finishes it before
  // they leave scope.
  auto go = [&]() -> asio::awaitable<std::optional<api::GossipTopic>> {
    auto subscribing = api.subscribe_with_opts(topic, api::SubscribeOptions{std::move(bootstrap), event_capacity});
    auto sub = co_await std::move(subscribing);
    if (!sub) co_return std::nullopt;
    co_return std::move(*sub);
  };
  auto t = rt_.block_on(go());
  EXPECT_TRUE(t.has_value());
  if (!t) return s;
  auto [tx, rx] = std::move(*t).split();
  s.sender.emplace(std::move(tx));
  // The task shares ownership of seen, so the events outlive a dropped Subscription while it still
  // runs.
  s.reader = rt_.spawn(collect(std::move(rx), s.seen));
  return s;
}

}  // namespace pemu_gossip::testing
