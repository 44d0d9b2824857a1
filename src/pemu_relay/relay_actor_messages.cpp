// Active relay actor queues.
#include "pemu_relay/relay_actor_messages.hpp"

namespace pemu::relay {

// Creates three bounded channels and splits each: the sending ends form the handle, the receiving
// ends the actor's queues. Both structs are filled by position, so the order here must follow
// their member declarations.
std::pair<ActiveRelayHandle, ActiveRelayQueues> ActiveRelayHandle::make() {
  auto [prio_tx, prio_rx] = base::async::channel<ActiveRelayPrioMessage>(kActiveRelayPrioInboxCapacity);
  auto [inbox_tx, inbox_rx] = base::async::channel<ActiveRelayMessage>(kActiveRelayInboxCapacity);
  auto [send_tx, send_rx] = base::async::channel<RelaySendItem>(kActiveRelaySendQueueCapacity);
  return {ActiveRelayHandle{std::move(prio_tx), std::move(inbox_tx), std::move(send_tx)},
          ActiveRelayQueues{std::move(prio_rx), std::move(inbox_rx), std::move(send_rx)}};
}

}  // namespace pemu::relay
