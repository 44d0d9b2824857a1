// Gossip actors on the in-memory network for tests and benchmarks: N nodes each serving gossip through the
// in-memory node's accept loop, subscribers that collect their events, and a bounded wait for a condition.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/runtime.hpp"
#include "pemu/quic/memory/network.hpp"
#include "pemu/testing/memory_node.hpp"
#include "pemu_gossip/api/api.hpp"
#include "pemu_gossip/net/gossip.hpp"

namespace pemu_gossip::testing {

// Serves gossip once the node's actor exists (the node is bound before gossip can be spawned on it).
class LateGossipHandler final : public pemu::ProtocolHandler {
 public:
  std::string debug() const override { return "LateGossipHandler"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(pemu::Connection conn) const override;
  asio::awaitable<void> shutdown() const override;
  void set(net::Gossip g);
  void clear();

 private:
  mutable std::mutex mu_;
  std::optional<net::Gossip> g_;  // guarded by mu_
};

// The events one subscriber has read, filled by a reader task.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<api::Event> events;
  bool ended = false;
  std::size_t count(const std::function<bool(const api::Event&)>& pred);
  // Waits (bounded by `bound`) until pred holds over the events; the final value of pred.
  bool wait(const std::function<bool(const std::vector<api::Event>&)>& pred,
            std::chrono::milliseconds bound = std::chrono::seconds(60));
  std::size_t received(std::span<const std::uint8_t> content);
  std::size_t received_total();
};

struct Subscription {
  std::optional<api::GossipSender> sender;
  std::shared_ptr<Collected> seen = std::make_shared<Collected>();
  base::async::JoinHandle<void> reader;
};

struct SwarmOptions {
  std::size_t nodes = 10;
  proto::GossipConfig config;
  net::ActorOptions actor;
  base::async::Clock* clock = nullptr;
  std::uint8_t first_seed = 10;
  pemu::quic::memory::EndpointConfig transport;
};

class MemorySwarm {
 public:
  MemorySwarm(base::async::Runtime& rt, SwarmOptions o);
  ~MemorySwarm();
  std::size_t size() const { return nodes_.size(); }
  net::Gossip& gossip(std::size_t i) { return *nodes_[i].gossip; }
  const pemu_base::PublicKey& id(std::size_t i) const { return nodes_[i].node->id(); }
  pemu::quic::memory::Network& net() { return net_; }
  // Subscribes node i to `topic`; a task collects its events.
  Subscription subscribe(std::size_t i, const proto::TopicId& topic, std::vector<pemu_base::PublicKey> bootstrap,
                         std::size_t event_capacity = api::kDefaultEventCapacity);
  base::async::Runtime& rt() { return rt_; }

 private:
  struct Node {
    std::unique_ptr<pemu::testing::MemoryNode> node;
    std::shared_ptr<LateGossipHandler> handler;
    std::optional<net::Gossip> gossip;
  };
  base::async::Runtime& rt_;
  pemu::quic::memory::Network net_;
  std::vector<Node> nodes_;
};

// The events of a subscription read until the topic ends for it.
asio::awaitable<void> collect(api::GossipReceiver rx, std::shared_ptr<Collected> into);

}  // namespace pemu_gossip::testing
