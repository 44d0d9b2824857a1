// The in-process request layer of actors: a bounded mailbox, cheap addresses, typed calls with one-shot or
// streaming replies.
//
// An actor is one task that owns its state and reads its Mailbox. Its message type is usually a variant of
// Call<Req> (a request with a one-shot reply), Stream<Req> (a request with a stream of items) and plain
// notices. A request type names its reply:
//
//   struct Get { std::string key; using Reply = std::optional<int>; };
//   using Msg = std::variant<Call<Get>, Stream<Scan>, Flush>;
//   auto [addr, box] = mailbox<Msg>(32);
//   auto reply = co_await addr.call(Get{"a"});   // std::expected<std::optional<int>, ActorError>
//
// The actor ends when recv() gives nullopt: every Address was dropped (or the actor closed its mailbox) and
// the queue is drained.
#pragma once

#include "base/async/channel.hpp"
#include "base/async/errors.hpp"
#include "base/async/oneshot.hpp"

#include <cstddef>
#include <expected>
#include <utility>

namespace base::async {

template <class Req>
concept CallRequest = requires { typename Req::Reply; };
template <class Req>
concept StreamRequest = requires { typename Req::Item; };

// A request and the one-shot channel its answer goes back on.
template <CallRequest Req>
struct Call {
  Req request;
  OneshotSender<typename Req::Reply> reply;

  // Answers the caller; false when the caller has gone (the answer is dropped). Dropping the Call unanswered
  // gives the caller ActorError(ActorErrorKind::NoReply).
  bool respond(typename Req::Reply r) { return reply.send(std::move(r)).has_value(); }
};

// A request and the channel its items stream back on; the stream ends when `items` is dropped.
template <StreamRequest Req>
struct Stream {
  Req request;
  Sender<typename Req::Item> items;
};

template <class Msg>
class Address;
template <class Msg>
class WeakAddress;

// The actor's receiving end.
template <class Msg>
class Mailbox {
 public:
  Mailbox() = default;
  explicit Mailbox(Receiver<Msg> rx) : rx_(std::move(rx)) {}

  // The next message; nullopt once every address is gone (or the mailbox was closed) and it is drained.
  asio::awaitable<std::optional<Msg>> recv() { return rx_.recv(); }
  std::expected<Msg, RecvError> try_recv() { return rx_.try_recv(); }
  // Completes when a message is waiting or the mailbox is closed; safe to abandon in a select.
  asio::awaitable<void> ready() { return rx_.ready(); }
  // Refuses new messages (calls fail with Stopped); queued ones can still be received.
  void close() { rx_.close(); }
  bool is_closed_and_empty() const { return rx_.is_closed_and_empty(); }
  std::size_t size() const { return rx_.size(); }
  std::size_t address_count() const { return rx_.sender_count(); }
  // A new address of this mailbox (empty once closed). An actor that keeps one keeps itself alive.
  Address<Msg> address() const { return Address<Msg>(rx_.make_sender()); }

  Receiver<Msg>& receiver() { return rx_; }

 private:
  Receiver<Msg> rx_;
};

// The sending end: cheap to copy, no state of its own. The last copy's drop stops the actor.
template <class Msg>
class Address {
 public:
  Address() = default;
  explicit Address(Sender<Msg> tx) : tx_(std::move(tx)) {}

  // Sends `req`, waiting for room, and waits for the answer.
  template <CallRequest Req>
  asio::awaitable<std::expected<typename Req::Reply, ActorError>> call(Req req) {
    // (No structured bindings in coroutines: GCC 12 miscompiles them.)
    auto ends = oneshot<typename Req::Reply>();
    Msg msg{Call<Req>{std::move(req), std::move(ends.first)}};
    auto sent = co_await tx_.send(std::move(msg));
    if (!sent) co_return std::unexpected(ActorError(ActorErrorKind::Stopped));
    auto reply = co_await ends.second.recv();
    if (!reply) co_return std::unexpected(ActorError(ActorErrorKind::NoReply));
    co_return std::move(*reply);
  }

  // Queues `req` without waiting for room (Busy when full, Stopped when closed); the answer arrives on the
  // returned receiver.
  template <CallRequest Req>
  std::expected<OneshotReceiver<typename Req::Reply>, ActorError> try_call(Req req) {
    auto [reply_tx, reply_rx] = oneshot<typename Req::Reply>();
    auto sent = tx_.try_send(Msg{Call<Req>{std::move(req), std::move(reply_tx)}});
    if (!sent) return std::unexpected(sent.error().full() ? ActorError(ActorErrorKind::Busy) : ActorError(ActorErrorKind::Stopped));
    return std::move(reply_rx);
  }

  // Sends `req` with a stream of `capacity` items, waiting for room; the items arrive on the returned receiver.
  template <StreamRequest Req>
  asio::awaitable<std::expected<Receiver<typename Req::Item>, ActorError>> stream(Req req, std::size_t capacity) {
    auto ends = channel<typename Req::Item>(capacity);
    Msg msg{Stream<Req>{std::move(req), std::move(ends.first)}};
    auto sent = co_await tx_.send(std::move(msg));
    if (!sent) co_return std::unexpected(ActorError(ActorErrorKind::Stopped));
    co_return std::move(ends.second);
  }

  // Sends a message without waiting for any answer, waiting for room.
  asio::awaitable<std::expected<void, ActorError>> tell(Msg msg) {
    auto sent = co_await tx_.send(std::move(msg));
    if (!sent) co_return std::unexpected(ActorError(ActorErrorKind::Stopped));
    co_return std::expected<void, ActorError>{};
  }
  std::expected<void, ActorError> try_tell(Msg msg) {
    auto sent = tx_.try_send(std::move(msg));
    if (!sent) return std::unexpected(sent.error().full() ? ActorError(ActorErrorKind::Busy) : ActorError(ActorErrorKind::Stopped));
    return {};
  }

  // Completes when the actor's mailbox is gone or closed.
  asio::awaitable<void> stopped() { return tx_.closed(); }
  bool is_stopped() const { return tx_.is_closed(); }
  bool same_actor(const Address& o) const { return tx_.same_channel(o.tx_); }
  explicit operator bool() const { return static_cast<bool>(tx_); }
  // An address that does not keep the actor alive (for a child that must reach its parent, or a registry).
  WeakAddress<Msg> downgrade() const { return WeakAddress<Msg>(tx_.downgrade()); }

  Sender<Msg>& sender() { return tx_; }

 private:
  Sender<Msg> tx_;
};

// An address that does not count: the actor stops when its last (strong) Address goes, whatever weak ones
// remain. upgrade() gives a working Address while the actor's mailbox is open, an empty one after.
template <class Msg>
class WeakAddress {
 public:
  WeakAddress() = default;
  explicit WeakAddress(WeakSender<Msg> tx) : tx_(std::move(tx)) {}
  Address<Msg> upgrade() const {
    Sender<Msg> tx = tx_.upgrade();
    if (!tx) return Address<Msg>();
    return Address<Msg>(std::move(tx));
  }

 private:
  WeakSender<Msg> tx_;
};

// A mailbox of `capacity` messages and its first address.
template <class Msg>
std::pair<Address<Msg>, Mailbox<Msg>> mailbox(std::size_t capacity) {
  auto [tx, rx] = channel<Msg>(capacity);
  return {Address<Msg>(std::move(tx)), Mailbox<Msg>(std::move(rx))};
}

}  // namespace base::async
