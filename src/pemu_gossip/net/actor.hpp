// The gossip actor's task and the messages that reach it from the gossip handle (internal to net/).
#pragma once

#include <variant>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "pemu_gossip/net/gossip.hpp"

namespace pemu_gossip::net {

inline constexpr std::size_t kToActorCapacity = 64;
inline constexpr std::size_t kControlCapacity = 16;
inline constexpr std::size_t kInEventCapacity = 1024;
inline constexpr std::size_t kTopicEventCapacity = 256;

struct IncomingConnection {
  pemu::Connection conn;
};
struct Shutdown {
  base::async::OneshotSender<std::monostate> reply;
};
using LocalActorMessage = std::variant<IncomingConnection, Shutdown>;

struct ActorInit {
  proto::state::State state;
  GossipNet net;
  std::vector<std::uint8_t> alpn;
  base::async::Clock* clock = nullptr;
  base::async::RuntimeHandle rt;
  base::async::Receiver<api::RpcMessage> to_actor_rx;
  base::async::Receiver<LocalActorMessage> control_rx;
  std::shared_ptr<Metrics> metrics;
  GossipAddressLookup lookup;
  ActorOptions options;
};

// The actor's task: runs until Shutdown (after leaving every topic), or until every gossip handle is gone.
asio::awaitable<void> run_actor(ActorInit init);

}  // namespace pemu_gossip::net
