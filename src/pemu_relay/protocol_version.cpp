// Relay protocol versions.
#include "pemu_relay/protocol_version.hpp"

namespace pemu::relay {

// Translates protocol versions to their tokens and back, builds the offered list and checks the
// version a server selected. The switch here is the one table of tokens, read both for parsing and
// for joining an offer. The minimum is applied when offering and again to the answer, so a server
// cannot select a version below it. A new version needs a case here and an entry in the lists of
// both from_token and offered_versions.
std::string_view token(ProtocolVersion v) {
  switch (v) {
    case ProtocolVersion::V1: return "pemu-relay-v1";
    case ProtocolVersion::V2: return "pemu-relay-v2";
    case ProtocolVersion::V3: return "pemu-relay-v3";
  }
  return "";
}

std::optional<ProtocolVersion> from_token(std::string_view text) {
  // Compares against each token in full, so a trailing space or a comma-separated list of tokens
  // gives nothing.
  for (ProtocolVersion v : {ProtocolVersion::V1, ProtocolVersion::V2, ProtocolVersion::V3})
    if (text == token(v)) return v;
  return std::nullopt;
}

std::vector<ProtocolVersion> offered_versions(ProtocolVersion min) {
  std::vector<ProtocolVersion> out;
  // The order of this list is the order of the offer. The filter relies on the enumerators' values
  // rising with the version: a minimum of V2 leaves V3, V2.
  for (ProtocolVersion v : {ProtocolVersion::V3, ProtocolVersion::V2, ProtocolVersion::V1})
    if (v >= min) out.push_back(v);
  return out;
}

std::string join(const std::vector<ProtocolVersion>& versions) {
  std::string out;
  for (ProtocolVersion v : versions) {
    if (!out.empty()) out += ", ";
    out += token(v);
  }
  return out;
}

std::string_view describe(VersionErrorKind kind) {
  switch (kind) {
    case VersionErrorKind::BadVersionHeader: return "Server replied with invalid pemu-relay version header";
    case VersionErrorKind::NoCommonProtocolVersion: return "Relay server supports none of the offered protocol versions";
  }
  return "protocol version error";
}

VersionError VersionError::bad_header(std::optional<std::string_view> server_version) {
  return VersionError(BadVersionHeader, "Server replied with invalid pemu-relay version header: " +
                                            std::string(server_version.value_or("<empty>")));
}

VersionError VersionError::no_common(ProtocolVersion min) {
  return VersionError(NoCommonProtocolVersion, "Relay server supports none of the offered protocol versions: " +
                                                   join(offered_versions(min)));
}

std::expected<ProtocolVersion, VersionError> selected_protocol_version(std::optional<std::string_view> header,
                                                                       ProtocolVersion min) {
  // An absent header and an unacceptable one give the same error kind; only the message tells them
  // apart, with "<empty>" for the absent one.
  if (!header) return std::unexpected(VersionError::bad_header(std::nullopt));
  auto v = from_token(*header);
  // The emptiness test must come first, as *v may be read only when a token was recognised.
  if (!v || *v < min) return std::unexpected(VersionError::bad_header(*header));
  return *v;
}

}  // namespace pemu::relay
