// The topic interface: join a topic with bootstrap peers, broadcast to its swarm or to direct neighbours, add
// peers, and read its neighbour and message events. A thin client of the gossip actor's request channel.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/error.hpp"
#include "pemu_gossip/proto/message.hpp"

namespace pemu_gossip::api {

using proto::Bytes;
using proto::PublicKey;
using proto::TopicId;

// A delivered message: its content, how it arrived, and the neighbour that passed it on (not its author).
struct Message {
  Bytes content;
  proto::plumtree::DeliveryScope scope;
  PublicKey delivered_from;
  friend bool operator==(const Message&, const Message&) = default;
};

struct NeighborUp {
  PublicKey peer;
  friend bool operator==(const NeighborUp&, const NeighborUp&) = default;
};
struct NeighborDown {
  PublicKey peer;
  friend bool operator==(const NeighborDown&, const NeighborDown&) = default;
};
struct Received {
  Message message;
  friend bool operator==(const Received&, const Received&) = default;
};
// The subscriber fell behind the topic's event buffer and missed events.
struct Lagged {
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
using Event = std::variant<NeighborUp, NeighborDown, Received, Lagged>;

namespace command {
struct Broadcast {
  Bytes content;
};
struct BroadcastNeighbors {
  Bytes content;
};
struct JoinPeers {
  std::vector<PublicKey> peers;
};
}  // namespace command
using Command = std::variant<command::Broadcast, command::BroadcastNeighbors, command::JoinPeers>;

struct JoinRequest {
  TopicId topic_id;
  std::set<PublicKey> bootstrap;
};

// A join as it travels to the actor: the request with the actor's ends of the subscriber's two channels.
struct RpcMessage {
  JoinRequest join;
  base::async::Sender<Event> events;
  base::async::Receiver<Command> commands;
};

enum class ApiErrorKind { Rpc, Closed, TooLarge };
std::string_view describe(ApiErrorKind kind);  // Rpc: transparent; "topic closed"; "message too large"
struct ApiError : base::Error<ApiErrorKind> {
  using Error::Error;
  using enum ApiErrorKind;
};

inline constexpr std::size_t kCommandCapacity = 64;
inline constexpr std::size_t kDefaultEventCapacity = 2048;

struct SubscribeOptions {
  std::vector<PublicKey> bootstrap;
  std::size_t event_capacity = kDefaultEventCapacity;
};

// The sending end of a topic's command channel. Copies share the channel.
class GossipSender {
 public:
  GossipSender(base::async::Sender<Command> tx, std::size_t content_budget)
      : tx_(std::move(tx)), budget_(content_budget) {}
  // Refused without queueing when the content exceeds what one frame carries (TooLarge).
  asio::awaitable<std::expected<void, ApiError>> broadcast(Bytes content);
  asio::awaitable<std::expected<void, ApiError>> broadcast_neighbors(Bytes content);
  asio::awaitable<std::expected<void, ApiError>> join_peers(std::vector<PublicKey> peers);
  // Waits while 64 commands are unprocessed; Rpc once the actor side is gone.
  asio::awaitable<std::expected<void, ApiError>> send(Command cmd);
  std::size_t content_budget() const { return budget_; }

 private:
  base::async::Sender<Command> tx_;
  std::size_t budget_;
};

// A topic's events and the neighbour set they imply. One reader at a time.
class GossipReceiver {
 public:
  explicit GossipReceiver(base::async::Receiver<Event> rx) : rx_(std::move(rx)) {}
  // The next event; nullopt once the topic is gone for this subscriber (the actor left it or stopped).
  asio::awaitable<std::optional<Event>> next();
  // The neighbours as the events taken so far say.
  const std::unordered_set<PublicKey>& neighbors() const { return neighbors_; }

 private:
  base::async::Receiver<Event> rx_;
  std::unordered_set<PublicKey> neighbors_;
};

class GossipTopic {
 public:
  GossipTopic(GossipSender tx, GossipReceiver rx) : tx_(std::move(tx)), rx_(std::move(rx)) {}
  GossipSender& sender() { return tx_; }
  GossipReceiver& receiver() { return rx_; }
  std::pair<GossipSender, GossipReceiver> split() && { return {std::move(tx_), std::move(rx_)}; }

 private:
  GossipSender tx_;
  GossipReceiver rx_;
};

// The client side of the actor's request channel (capacity 64). Cheap to copy.
class GossipApi {
 public:
  GossipApi(base::async::Sender<RpcMessage> client, std::size_t max_message_size)
      : client_(std::move(client)), max_message_size_(max_message_size) {}
  // Returns once the join is queued; joining goes on in the background. Rpc when gossip has stopped.
  asio::awaitable<std::expected<GossipTopic, ApiError>> subscribe_with_opts(TopicId topic, SubscribeOptions opts);
  asio::awaitable<std::expected<GossipTopic, ApiError>> subscribe(TopicId topic, std::vector<PublicKey> bootstrap);
  std::string debug() const { return "GossipApi { client: .. }"; }

 private:
  base::async::Sender<RpcMessage> client_;
  std::size_t max_message_size_;
};

}  // namespace pemu_gossip::api
