// The topic interface's client side.
#include "pemu_gossip/api/api.hpp"

namespace pemu_gossip::api {

// Turns calls on a topic into messages on the gossip actor's channels and reads its events back.
// Subscribing creates a command and an event channel, sends the actor its ends and keeps the
// others as a GossipTopic. Senders then queue commands, and the receiver updates its neighbour set
// as events are taken. A closed channel appears as an Rpc error when sending and as the end of
// events when reading.
std::string_view describe(ApiErrorKind kind) {
  switch (kind) {
    case ApiErrorKind::Rpc: return "";
    case ApiErrorKind::Closed: return "topic closed";
    case ApiErrorKind::TooLarge: return "message too large";
  }
  return "";
}

namespace {
ApiError rpc_closed() {
  return ApiError(ApiErrorKind::Rpc, base::AnyError(base::async::SendError(base::async::ChannelErrorKind::Closed)));
}
}  // namespace

// The operations below copy what they use before returning: the awaitable may outlive the object it was made
// from (a temporary sender or api handle).
namespace {

// The sender is a by-value parameter, so it stays alive in the coroutine frame until the send
// completes.
asio::awaitable<std::expected<void, ApiError>> send_command(base::async::Sender<Command> tx, Command cmd) {
  auto sending = tx.send(std::move(cmd));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(rpc_closed());
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<std::expected<void, ApiError>> refuse_too_large() {
  co_return std::unexpected(ApiError(ApiErrorKind::TooLarge));
}

}  // namespace

// Not a coroutine itself: the size is tested and the sender copied during the call, before
// anything is awaited. Content of exactly the budget passes; one byte more is refused.
asio::awaitable<std::expected<void, ApiError>> GossipSender::broadcast(Bytes content) {
  if (content.size() > budget_) return refuse_too_large();
  return send_command(tx_, command::Broadcast{std::move(content)});
}

asio::awaitable<std::expected<void, ApiError>> GossipSender::broadcast_neighbors(Bytes content) {
  if (content.size() > budget_) return refuse_too_large();
  return send_command(tx_, command::BroadcastNeighbors{std::move(content)});
}

asio::awaitable<std::expected<void, ApiError>> GossipSender::join_peers(std::vector<PublicKey> peers) {
  return send_command(tx_, command::JoinPeers{std::move(peers)});
}

asio::awaitable<std::expected<void, ApiError>> GossipSender::send(Command cmd) { return send_command(tx_, std::move(cmd)); }

asio::awaitable<std::optional<Event>> GossipReceiver::next() {
  auto receiving = rx_.recv();
  auto ev = co_await std::move(receiving);
  if (!ev) co_return std::nullopt;
  // The set changes before the event is returned, so neighbors() already reflects it. A repeated
  // NeighborUp has no further effect, and Lagged leaves the set as it was.
  if (auto* up = std::get_if<NeighborUp>(&*ev)) neighbors_.insert(up->peer);
  if (auto* down = std::get_if<NeighborDown>(&*ev)) neighbors_.erase(down->peer);
  co_return ev;
}

namespace {

asio::awaitable<std::expected<GossipTopic, ApiError>> do_subscribe(base::async::Sender<RpcMessage> client,
                                                                  std::size_t max_message_size, TopicId topic,
                                                                  SubscribeOptions opts) {
  // The set drops duplicate peers: A, B, A becomes A, B.
  JoinRequest req{topic, std::set<PublicKey>(opts.bootstrap.begin(), opts.bootstrap.end())};
  auto [cmd_tx, cmd_rx] = base::async::channel<Command>(kCommandCapacity);
  auto [ev_tx, ev_rx] = base::async::channel<Event>(opts.event_capacity);
  // The ends cross over: the actor gets the event sender and the command receiver, the caller
  // keeps the opposite two.
  auto sending = client.send(RpcMessage{std::move(req), std::move(ev_tx), std::move(cmd_rx)});
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(rpc_closed());
  // The sender's content budget is derived here from the maximum message size, so its later size
  // checks need no reply from the actor.
  co_return GossipTopic(GossipSender(std::move(cmd_tx), proto::content_budget(max_message_size)),
                        GossipReceiver(std::move(ev_rx)));
}

}  // namespace

asio::awaitable<std::expected<GossipTopic, ApiError>> GossipApi::subscribe_with_opts(TopicId topic,
                                                                                    SubscribeOptions opts) {
  return do_subscribe(client_, max_message_size_, topic, std::move(opts));
}

asio::awaitable<std::expected<GossipTopic, ApiError>> GossipApi::subscribe(TopicId topic,
                                                                          std::vector<PublicKey> bootstrap) {
  return do_subscribe(client_, max_message_size_, topic, SubscribeOptions{std::move(bootstrap), kDefaultEventCapacity});
}

}  // namespace pemu_gossip::api
