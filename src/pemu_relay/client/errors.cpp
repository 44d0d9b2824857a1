// ConnectError's messages.
#include "pemu_relay/client/errors.hpp"

namespace pemu::relay::client {

// Gives each failure of the whole connect its text, in the same way as DialError does for the TCP
// part below it. The factories add the URL, header, version list or status to the fixed wording,
// and some also store the value for callers to inspect. The wording appears both here and in those
// factories, so a change must be made in both places and in the tests that compare exact text.
std::string_view describe(ConnectErrorKind kind) {
  switch (kind) {
    case ConnectErrorKind::InvalidWebsocketUrl: return "Invalid URL for websocket";
    case ConnectErrorKind::InvalidRelayUrl: return "Invalid relay URL";
    case ConnectErrorKind::Websocket:
    case ConnectErrorKind::Handshake:
    case ConnectErrorKind::Dial: return "";  // transparent
    case ConnectErrorKind::BadVersionHeader: return "Server replied with invalid pemu-relay version header";
    case ConnectErrorKind::NoCommonProtocolVersion: return "Relay server supports none of the offered protocol versions";
    case ConnectErrorKind::InvalidAuthToken:
      return "Authorization token set to a string that is not a valid HTTP header value";
    case ConnectErrorKind::UnexpectedUpgradeStatus: return "Unexpected status during upgrade";
    case ConnectErrorKind::InvalidTlsServername: return "Invalid TLS servername";
    case ConnectErrorKind::NoLocalAddr: return "No local address available";
    case ConnectErrorKind::Tls: return "tls connection failed";
    case ConnectErrorKind::MissingCryptoProvider: return "no TLS crypto provider is configured for relay connections";
    case ConnectErrorKind::PlaintextDisabled: return "plaintext relay connections are disabled";
  }
  // A fallback for values outside the enumeration, since each listed kind returns above.
  return "relay connect failed";
}

ConnectError ConnectError::invalid_websocket_url(std::string_view url) {
  return ConnectError(InvalidWebsocketUrl, "Invalid URL for websocket: " + std::string(url));
}

ConnectError ConnectError::invalid_relay_url(std::string_view url) {
  return ConnectError(InvalidRelayUrl, "Invalid relay URL: " + std::string(url));
}

ConnectError ConnectError::bad_version_header(std::optional<std::string_view> server_version) {
  // "<empty>" stands for an absent header; one that is present but blank would leave nothing after
  // the colon.
  return ConnectError(BadVersionHeader, "Server replied with invalid pemu-relay version header: " +
                                            std::string(server_version ? *server_version : "<empty>"));
}

ConnectError ConnectError::no_common_version(ProtocolVersion min) {
  // With all versions on offer the list reads "pemu-relay-v3, pemu-relay-v2, pemu-relay-v1".
  ConnectError e(NoCommonProtocolVersion,
                 "Relay server supports none of the offered protocol versions: " + join(offered_versions(min)));
  e.min_version = min;
  return e;
}

ConnectError ConnectError::unexpected_status(int code) {
  ConnectError e(UnexpectedUpgradeStatus, "Unexpected status during upgrade: " + std::to_string(code));
  // Status 200 gives a text ending in "200" and code 200; for other kinds the optional stays
  // empty.
  e.code = code;
  return e;
}

// The DialError remains the cause, and its text passes through unchanged: "Failed proxy
// connection: 407" reads the same here.
ConnectError ConnectError::dial(DialError e) { return ConnectError(Dial, base::AnyError(std::move(e))); }

}  // namespace pemu::relay::client
