// Home relay status values.
#include "pemu_relay/relay_status.hpp"

namespace pemu::relay {

// Builds the shared failure record of a home relay status and renders states and statuses as
// one-line debug text. RelayStatus::debug nests the text of RelayConnectionState::debug, which in
// turn prints the stored error's own message.
std::shared_ptr<const RelayConnectionFailure> RelayConnectionFailure::make(const RelayConnectionError& error,
                                                                           FailureKind kind, std::string reason) {
  return std::make_shared<const RelayConnectionFailure>(RelayConnectionFailure{base::AnyError(error), kind,
                                                                               std::move(reason)});
}

std::string RelayConnectionState::debug() const {
  switch (kind_) {
    case Kind::Connecting: return "Connecting";
    case Kind::Connected: return "Connected";
    case Kind::Disconnected: break;
  }
  // Only Disconnected gets here, as the other kinds have returned. The failure's kind and reason
  // are not printed.
  if (!last_failure_) return "Disconnected { last_failure: None }";
  return "Disconnected { last_failure: Some(" + last_failure_->error.to_string() + ") }";
}

std::string RelayStatus::debug() const { return "RelayStatus { url: " + url.debug() + ", state: " + state.debug() + " }"; }

}  // namespace pemu::relay
