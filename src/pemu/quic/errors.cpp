// Fixed messages of the QUIC adapter's errors, and the ones that carry codes and reasons.
#include "pemu/quic/errors.hpp"

#include <cstdio>

namespace pemu::quic {

namespace {

// Appends the escaped reason in parentheses, or nothing when the peer gave none: "closed by peer:
// 7 (bye)" against "closed by peer: 7".
std::string with_reason(std::string text, std::span<const std::uint8_t> reason) {
  if (!reason.empty()) text += " (" + escape_reason(reason) + ")";
  return text;
}

}  // namespace

// The reserved size is exact only when nothing needs escaping; each escaped byte takes four
// characters, and the string then grows.
std::string escape_reason(std::span<const std::uint8_t> reason) {
  std::string out;
  out.reserve(reason.size());
  for (std::uint8_t b : reason) {
    // The backslash is escaped too, which keeps the text unambiguous: a newline byte becomes \x0a,
    // while a peer that literally sent those four characters shows up as \x5cx0a.
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out.push_back(static_cast<char>(b));
    } else {
      // Room for the backslash, the x, two hex digits and the terminating NUL; a byte never needs
      // more than two digits.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  return out;
}

// Both kinds of close by the peer share one text here; the factories below add the code that tells
// them apart. The return after the switch covers values outside the enumerators.
std::string_view describe(ConnectionErrorKind kind) {
  switch (kind) {
    case ConnectionErrorKind::VersionMismatch: return "peer doesn't implement any supported version";
    case ConnectionErrorKind::TransportError: return "transport error";
    case ConnectionErrorKind::ConnectionClosed: return "closed by peer";
    case ConnectionErrorKind::ApplicationClosed: return "closed by peer";
    case ConnectionErrorKind::Reset: return "reset by peer";
    case ConnectionErrorKind::TimedOut: return "timed out";
    case ConnectionErrorKind::LocallyClosed: return "closed";
  }
  return "connection error";
}

// The code is printed in decimal, unlike transport codes, which are in hex. The reason is escaped
// only in the text: the `reason` field keeps the raw bytes, which operator== compares.
ConnectionError ConnectionError::application_closed(VarInt code, std::span<const std::uint8_t> reason) {
  ConnectionError e(ApplicationClosed, with_reason("closed by peer: " + std::to_string(code), reason));
  e.code = code;
  e.reason.assign(reason.begin(), reason.end());
  return e;
}

ConnectionError ConnectionError::connection_closed(VarInt code, std::span<const std::uint8_t> reason) {
  // "0x", at most 16 digits and the NUL take 19 bytes, so the buffer cannot truncate. The cast
  // matches %llx on platforms where a 64-bit integer is unsigned long.
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
  ConnectionError e(ConnectionClosed, with_reason(std::string("closed by peer: transport error ") + hex, reason));
  e.code = code;
  e.reason.assign(reason.begin(), reason.end());
  return e;
}

// For 0x12a and the description "refused" the text is "transport error 0x12a: refused". The
// description goes into the text alone, so two such errors with the same code compare equal
// whatever their descriptions.
ConnectionError ConnectionError::transport_error(VarInt code, std::string_view description) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
  std::string text = std::string("transport error ") + hex;
  if (!description.empty()) text += ": " + std::string(description);
  ConnectionError e(TransportError, std::move(text));
  e.code = code;
  return e;
}

std::string_view describe(ConnectErrorKind kind) {
  switch (kind) {
    case ConnectErrorKind::EndpointStopping: return "endpoint stopping";
    case ConnectErrorKind::CidsExhausted: return "connection ids exhausted";
    case ConnectErrorKind::InvalidServerName: return "invalid server name";
    case ConnectErrorKind::InvalidRemoteAddress: return "invalid remote address";
    case ConnectErrorKind::NoDefaultClientConfig: return "no client configuration";
    case ConnectErrorKind::UnsupportedVersion: return "unsupported QUIC version";
  }
  return "connect error";
}

// With a single kind there is nothing to choose, so the parameter stays unnamed.
std::string_view describe(ClosedStreamKind) { return "closed stream"; }

std::string_view describe(ReadErrorKind kind) {
  switch (kind) {
    case ReadErrorKind::Reset: return "stream reset by peer";
    case ReadErrorKind::ConnectionLost: return "connection lost";
    case ReadErrorKind::ClosedStream: return "closed stream";
  }
  return "read error";
}

// The code goes into both the message and the field, so callers can act on it without parsing
// text.
ReadError ReadError::reset(VarInt code) {
  ReadError e(Reset, "stream reset by peer: error " + std::to_string(code));
  e.code = code;
  return e;
}

// The connection's error moves in as the cause, from which connection_error() gets it back.
ReadError ReadError::connection_lost(ConnectionError e) { return ReadError(ConnectionLost, std::move(e)); }

std::string_view describe(WriteErrorKind kind) {
  switch (kind) {
    case WriteErrorKind::Stopped: return "sending stopped by peer";
    case WriteErrorKind::ConnectionLost: return "connection lost";
    case WriteErrorKind::ClosedStream: return "closed stream";
  }
  return "write error";
}

WriteError WriteError::stopped(VarInt code) {
  WriteError e(Stopped, "sending stopped by peer: error " + std::to_string(code));
  e.code = code;
  return e;
}

WriteError WriteError::connection_lost(ConnectionError e) { return WriteError(ConnectionLost, std::move(e)); }

std::string_view describe(StoppedErrorKind) { return "connection lost"; }

std::string_view describe(ReadToEndErrorKind kind) {
  switch (kind) {
    // Empty because this kind only wraps a ReadError; the cause holds the actual message.
    case ReadToEndErrorKind::Read: return "";
    case ReadToEndErrorKind::TooLong: return "stream too long";
  }
  return "read to end error";
}

std::string_view describe(ReadExactErrorKind kind) {
  switch (kind) {
    case ReadExactErrorKind::FinishedEarly: return "stream finished early";
    case ReadExactErrorKind::Read: return "";
  }
  return "read exact error";
}

// Says how far the read came, not how much was asked for: an end after 3 bytes gives "stream
// finished early (3 bytes read)", with 3 in `read` as well.
ReadExactError ReadExactError::finished_early(std::size_t read) {
  ReadExactError e(FinishedEarly, "stream finished early (" + std::to_string(read) + " bytes read)");
  e.read = read;
  return e;
}

}  // namespace pemu::quic
