// The state of one established relay connection and the handling of every message the relay sends on it; the
// classification of a failed relay connection for the home relay status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/async/channel.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_relay/actor/metrics.hpp"
#include "pemu_relay/messages.hpp"
#include "pemu_relay/ping_tracker.hpp"
#include "pemu_relay/relay_actor_messages.hpp"
#include "pemu_relay/relay_status.hpp"

namespace pemu::relay::actor {

// The remote endpoints known to be reachable on one relay connection, bounded: a relay may claim any number of
// sender ids, so past the capacity the endpoint seen least recently is forgotten.
class EndpointsPresent {
 public:
  static constexpr std::size_t kCapacity = 4096;
  explicit EndpointsPresent(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Inserts `id`, or marks it seen now.
  void touch(const EndpointIdBytes& id);
  void erase(const EndpointIdBytes& id);
  bool contains(const EndpointIdBytes& id) const { return seen_.contains(id); }
  std::size_t size() const { return seen_.size(); }

 private:
  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::map<EndpointIdBytes, std::uint64_t> seen_;  // id -> when last seen
  std::map<std::uint64_t, EndpointIdBytes> order_;  // when last seen -> id
};

struct ConnectedRelayState {
  explicit ConnectedRelayState(base::async::Clock& clock) : ping_tracker(clock) {}

  EndpointsPresent endpoints_present;
  PingTracker ping_tracker;
  std::optional<EndpointIdBytes> last_packet_src;
  std::optional<std::array<std::uint8_t, 8>> pong_pending;
  bool established = false;
  bool rate_limited = false;
};

// What handle_relay_msg hands received batches to and counts in.
struct RelayMsgContext {
  const pemu_base::RelayUrl* url;
  base::async::Sender<RelayRecvDatagram>* relay_datagrams_recv;
  RelayMetrics* metrics;
};

// Updates `state` for one message from the relay; forwards received batches without waiting (a full or closed
// receive queue drops the batch with a warning). Never ends the connection.
void handle_relay_msg(RelayToClientMsg msg, ConnectedRelayState& state, const RelayMsgContext& cx);

// The failure of a relay connection as the home relay status shows it: AuthDenied with the relay's reason,
// NoCommonProtocolVersion, or Other.
std::shared_ptr<const RelayConnectionFailure> classify_failure(const RelayConnectionError& err);

}  // namespace pemu::relay::actor
