// The relay transport's send queue: many senders (the QUIC layer's), one receiver (the relay actor), and a
// space signal that the receiver fires after every item it takes, so that a sender held back by a full queue
// learns when to try again. Nothing on this queue is ever dropped.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "base/async/channel.hpp"
#include "base/async/notify.hpp"
#include "pemu_relay/relay_actor_messages.hpp"

namespace pemu::relay::actor {

enum class TrySendOutcome { Queued, Full, Closed };

class RelaySender {
 public:
  RelaySender(base::async::Sender<RelaySendItem> tx, std::shared_ptr<base::async::Notify> space)
      : tx_(std::move(tx)), space_(std::move(space)) {}

  // Queues `item` when there is room; on Full or Closed the item is handed back in `item`.
  TrySendOutcome try_send(RelaySendItem& item);
  // Completes once the queue has room (or has closed); registers for the space signal before it looks, so no
  // signal between the look and the wait is missed.
  asio::awaitable<void> writable();
  // try_send, waiting with writable() while the queue is full. False once the actor is gone.
  asio::awaitable<bool> send(RelaySendItem item);
  bool is_closed() const { return tx_.is_closed(); }

 private:
  base::async::Sender<RelaySendItem> tx_;
  std::shared_ptr<base::async::Notify> space_;
};

class RelaySendReceiver {
 public:
  RelaySendReceiver(base::async::Receiver<RelaySendItem> rx, std::shared_ptr<base::async::Notify> space)
      : rx_(std::move(rx)), space_(std::move(space)) {}
  base::async::Receiver<RelaySendItem>& receiver() { return rx_; }
  // Wakes every sender waiting for room; call after each item taken from receiver().
  void taken() { space_->notify_waiters(); }

 private:
  base::async::Receiver<RelaySendItem> rx_;
  std::shared_ptr<base::async::Notify> space_;
};

// A send queue of `capacity` and its two ends.
std::pair<RelaySender, RelaySendReceiver> make_send_queue(std::size_t capacity = kRelaySendQueueCapacity);

}  // namespace pemu::relay::actor
