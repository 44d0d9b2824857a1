// What the relay transport, the relay actor and the active relay actors exchange: the queue records, the
// actors' messages, and the handle on one active relay actor's three queues.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_relay/datagrams.hpp"
#include "pemu_relay/endpoint_id.hpp"

namespace pemu::relay {

// Queues of the relay transport.
inline constexpr std::size_t kRelaySendQueueCapacity = 256;
inline constexpr std::size_t kRelayRecvQueueCapacity = 512;
inline constexpr std::size_t kRelayControlQueueCapacity = 256;
// Queues of one active relay actor.
inline constexpr std::size_t kActiveRelayPrioInboxCapacity = 32;
inline constexpr std::size_t kActiveRelayInboxCapacity = 64;
inline constexpr std::size_t kActiveRelaySendQueueCapacity = 64;

// One outgoing batch: to `remote_endpoint` through the relay at `url`.
struct RelaySendItem {
  EndpointIdBytes remote_endpoint{};
  pemu_base::RelayUrl url;
  Datagrams datagrams;
};

// One incoming batch: from `src` through the relay at `url`.
struct RelayRecvDatagram {
  pemu_base::RelayUrl url;
  EndpointIdBytes src{};
  Datagrams datagrams;
};

// The relay actor's control messages.
struct NetworkChange {
  std::optional<pemu_base::RelayUrl> preferred_relay;  // the latest network report's preferred relay
};
struct Rebind {};
struct LinkChange {};
using RelayActorMessage = std::variant<NetworkChange, Rebind, LinkChange>;

// An active relay actor's inbox.
struct SetHomeRelay {
  bool is_home = false;
};
struct CheckConnection {
  std::vector<pemu_base::IpAddr> local_ips;  // every IP address the machine has now
};
using ActiveRelayMessage = std::variant<SetHomeRelay, CheckConnection>;

// An active relay actor's priority inbox: is this remote endpoint present on the actor's relay?
struct HasEndpointRoute {
  EndpointIdBytes endpoint_id{};
  base::async::OneshotSender<bool> reply;
};
using ActiveRelayPrioMessage = std::variant<HasEndpointRoute>;

// The receiving ends that one active relay actor reads.
struct ActiveRelayQueues {
  base::async::Receiver<ActiveRelayPrioMessage> prio_inbox;
  base::async::Receiver<ActiveRelayMessage> inbox;
  base::async::Receiver<RelaySendItem> datagrams_send_queue;
};

// The relay actor's handle on one active relay actor: the sending ends of its three bounded queues. Copies
// clone the three senders.
struct ActiveRelayHandle {
  base::async::Sender<ActiveRelayPrioMessage> prio_inbox_addr;
  base::async::Sender<ActiveRelayMessage> inbox_addr;
  base::async::Sender<RelaySendItem> datagrams_send_queue;

  // A handle and the queues it feeds, with the capacities above.
  static std::pair<ActiveRelayHandle, ActiveRelayQueues> make();
  // The actor has ended once it dropped its inbox.
  bool is_alive() const { return !inbox_addr.is_closed(); }
};

}  // namespace pemu::relay
