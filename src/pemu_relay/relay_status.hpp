// The home relay's status as the endpoint and the relay transport read it: which relay is home and how its
// connection stands, with the last failure when it is down.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_relay/relay_errors.hpp"

namespace pemu::relay {

enum class FailureKind { AuthDenied, NoCommonProtocolVersion, Other };

// A failure shown in the home relay status: shared and immutable.
struct RelayConnectionFailure {
  base::AnyError error;  // the RelayConnectionError, message and causes readable
  FailureKind kind = FailureKind::Other;
  std::string reason;  // AuthDenied: the server's text

  static std::shared_ptr<const RelayConnectionFailure> make(const RelayConnectionError& error, FailureKind kind,
                                                            std::string reason = {});
};

class RelayConnectionState {
 public:
  enum class Kind { Connecting, Connected, Disconnected };
  static RelayConnectionState connecting() { return RelayConnectionState(Kind::Connecting, nullptr); }
  static RelayConnectionState connected() { return RelayConnectionState(Kind::Connected, nullptr); }
  static RelayConnectionState disconnected(std::shared_ptr<const RelayConnectionFailure> last_failure = nullptr) {
    return RelayConnectionState(Kind::Disconnected, std::move(last_failure));
  }

  Kind kind() const { return kind_; }
  // Disconnected only; null when there is none.
  const std::shared_ptr<const RelayConnectionFailure>& last_failure() const { return last_failure_; }
  // "Connecting", "Connected", "Disconnected { last_failure: None }" or "Disconnected { last_failure: Some(..) }"
  // with the failure's one-line message.
  std::string debug() const;

  // Two Disconnected states are equal only when both have no failure or both hold the same failure object.
  friend bool operator==(const RelayConnectionState&, const RelayConnectionState&) = default;

 private:
  RelayConnectionState(Kind kind, std::shared_ptr<const RelayConnectionFailure> f)
      : kind_(kind), last_failure_(std::move(f)) {}
  Kind kind_;
  std::shared_ptr<const RelayConnectionFailure> last_failure_;
};

struct RelayStatus {
  pemu_base::RelayUrl url;
  RelayConnectionState state;
  // "RelayStatus { url: RelayUrl(..), state: Connected }"
  std::string debug() const;
  // Equal URL texts and equal states.
  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

}  // namespace pemu::relay
