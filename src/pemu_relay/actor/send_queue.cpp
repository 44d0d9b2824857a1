// The relay transport's send queue.
#include "pemu_relay/actor/send_queue.hpp"

namespace pemu::relay::actor {

TrySendOutcome RelaySender::try_send(RelaySendItem& item) {
  auto r = tx_.try_send(std::move(item));
  if (r) return TrySendOutcome::Queued;
  item = std::move(r.error().value);
  return r.error().full() ? TrySendOutcome::Full : TrySendOutcome::Closed;
}

asio::awaitable<void> RelaySender::writable() {
  auto signal = space_->notified();
  if (tx_.is_closed() || tx_.size() < tx_.capacity()) co_return;
  co_await std::move(signal);
}

asio::awaitable<bool> RelaySender::send(RelaySendItem item) {
  for (;;) {
    const auto outcome = try_send(item);
    if (outcome == TrySendOutcome::Queued) co_return true;
    if (outcome == TrySendOutcome::Closed) co_return false;
    co_await writable();
  }
}

std::pair<RelaySender, RelaySendReceiver> make_send_queue(std::size_t capacity) {
  auto [tx, rx] = base::async::make_channel<RelaySendItem>(capacity);
  auto space = std::make_shared<base::async::Notify>();
  return {RelaySender(std::move(tx), space), RelaySendReceiver(std::move(rx), space)};
}

}  // namespace pemu::relay::actor
