// The relay client's connect error (the whole connect; DialError, below TLS, is in dial_error.hpp). Cases marked
// transparent show their source's message alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pemu_relay/client/dial_error.hpp"
#include "pemu_relay/protocol_version.hpp"

namespace pemu::relay::client {

enum class ConnectErrorKind {
  InvalidWebsocketUrl,      // "Invalid URL for websocket: {url}"
  InvalidRelayUrl,          // "Invalid relay URL: {url}"
  Websocket,                // transparent
  BadVersionHeader,         // "Server replied with invalid pemu-relay version header: {v or <empty>}"
  NoCommonProtocolVersion,  // "Relay server supports none of the offered protocol versions: {offered}"
  InvalidAuthToken,         // "Authorization token set to a string that is not a valid HTTP header value"
  Handshake,                // transparent (the handshake's error)
  Dial,                     // transparent (a DialError)
  UnexpectedUpgradeStatus,  // "Unexpected status during upgrade: {code}"
  InvalidTlsServername,     // "Invalid TLS servername"
  NoLocalAddr,              // "No local address available"
  Tls,                      // "tls connection failed" (caused by the TLS error)
  MissingCryptoProvider,    // "no TLS crypto provider is configured for relay connections"
  PlaintextDisabled,        // "plaintext relay connections are disabled"
};
std::string_view describe(ConnectErrorKind kind);
struct ConnectError : base::Error<ConnectErrorKind> {
  using Error::Error;
  using enum ConnectErrorKind;
  static ConnectError invalid_websocket_url(std::string_view url);
  static ConnectError invalid_relay_url(std::string_view url);
  static ConnectError bad_version_header(std::optional<std::string_view> server_version);
  static ConnectError no_common_version(ProtocolVersion min);
  static ConnectError unexpected_status(int code);
  static ConnectError dial(DialError e);
  std::optional<ProtocolVersion> min_version;  // NoCommonProtocolVersion
  std::optional<int> code;                     // UnexpectedUpgradeStatus
};

}  // namespace pemu::relay::client
