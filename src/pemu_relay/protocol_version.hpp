// Relay protocol versions: their WebSocket sub-protocol tokens, the offered list and the server's selection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace pemu::relay {

enum class ProtocolVersion : std::uint8_t { V1 = 1, V2 = 2, V3 = 3 };

inline constexpr ProtocolVersion kNewestProtocolVersion = ProtocolVersion::V3;
// Versions 1 and 2 sign a challenge that binds no relay URL, so one relay could pass on another relay's
// challenge; our own connections accept only the newest version unless configured lower.
inline constexpr ProtocolVersion kDefaultMinProtocolVersion = kNewestProtocolVersion;

std::string_view token(ProtocolVersion v);
// The token of exactly one version ("pemu-relay-v3"), nothing else.
std::optional<ProtocolVersion> from_token(std::string_view text);

// The versions offered to a relay, newest first, none below `min`.
std::vector<ProtocolVersion> offered_versions(ProtocolVersion min);
// Tokens joined by ", ".
std::string join(const std::vector<ProtocolVersion>& versions);

enum class VersionErrorKind { BadVersionHeader, NoCommonProtocolVersion };
std::string_view describe(VersionErrorKind kind);
struct VersionError : base::Error<VersionErrorKind> {
  using Error::Error;
  using enum VersionErrorKind;
  static VersionError bad_header(std::optional<std::string_view> server_version);
  static VersionError no_common(ProtocolVersion min);
};

// The version a relay selected in its "sec-websocket-protocol" answer (nothing when the header is absent).
// A version below `min` is refused like an unknown token.
std::expected<ProtocolVersion, VersionError> selected_protocol_version(std::optional<std::string_view> header,
                                                                       ProtocolVersion min);

}  // namespace pemu::relay
