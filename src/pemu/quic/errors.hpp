// Errors of the QUIC adapter: connections, connecting, and the two halves of a stream.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::quic {

// A QUIC variable-length integer: application and transport error codes (at most 2^62 - 1).
using VarInt = std::uint64_t;
inline constexpr VarInt kMaxVarInt = (VarInt{1} << 62) - 1;

using Bytes = std::vector<std::uint8_t>;

// Bytes in a buffer that others may hold too: `data` lies within `*owner`, which nobody changes while it is held.
struct SharedBytes {
  std::shared_ptr<const Bytes> owner;
  std::span<const std::uint8_t> data;
};

// Transport error codes the adapter itself reports.
inline constexpr VarInt kConnectionRefused = 0x2;
inline constexpr VarInt kNoApplicationProtocol = 0x178;  // TLS alert 120 as a QUIC crypto error
inline constexpr VarInt kBadCertificate = 0x12a;         // TLS alert 42: a certificate (raw key) check refused it

// Why a connection ended (or never started).
enum class ConnectionErrorKind {
  VersionMismatch,    // the peer speaks no QUIC version we do
  TransportError,     // we detected a protocol violation or a handshake failure
  ConnectionClosed,   // the peer closed with a transport error code
  ApplicationClosed,  // the peer closed with an application code and reason
  Reset,              // the peer reset the connection (stateless reset)
  TimedOut,           // nothing heard from the peer within the idle timeout
  LocallyClosed,      // we closed it
};
std::string_view describe(ConnectionErrorKind kind);

struct ConnectionError : base::Error<ConnectionErrorKind> {
  using enum ConnectionErrorKind;
  ConnectionError(ConnectionErrorKind kind) : Error(kind) {}  // NOLINT: a case converts to its error

  // The peer's close with an application code and its reason bytes, kept exactly.
  static ConnectionError application_closed(VarInt code, std::span<const std::uint8_t> reason);
  // The peer's close with a transport error code.
  static ConnectionError connection_closed(VarInt code, std::span<const std::uint8_t> reason);
  static ConnectionError transport_error(VarInt code, std::string_view description);

  VarInt code = 0;  // ApplicationClosed: the application's code; ConnectionClosed, TransportError: the transport's
  Bytes reason;     // ApplicationClosed, ConnectionClosed: the peer's reason bytes

  friend bool operator==(const ConnectionError& a, const ConnectionError& b) {
    return a.kind() == b.kind() && a.code == b.code && a.reason == b.reason;
  }

 private:
  ConnectionError(ConnectionErrorKind kind, std::string text) : Error(kind, std::move(text)) {}
};

// Starting a connection failed before any packet was sent.
enum class ConnectErrorKind {
  EndpointStopping,       // the local endpoint is closed
  CidsExhausted,          // no connection id is left to give the new connection
  InvalidServerName,      // the server name for the handshake is not valid
  InvalidRemoteAddress,   // the remote's address cannot be dialled
  NoDefaultClientConfig,  // no client configuration was given
  UnsupportedVersion,     // the configured QUIC version is not supported
};
std::string_view describe(ConnectErrorKind kind);

struct ConnectError : base::Error<ConnectErrorKind> {
  using Error::Error;
  using enum ConnectErrorKind;
};

// An operation on a stream half that is already finished, reset or stopped.
enum class ClosedStreamKind { ClosedStream };
std::string_view describe(ClosedStreamKind kind);

struct ClosedStream : base::Error<ClosedStreamKind> {
  ClosedStream() : Error(ClosedStreamKind::ClosedStream) {}
};

enum class ReadErrorKind {
  Reset,           // the peer abandoned the stream; `code` is its application code
  ConnectionLost,  // the connection ended; the cause is the ConnectionError
  ClosedStream,    // this half was already stopped, or its end was already read
};
std::string_view describe(ReadErrorKind kind);

struct ReadError : base::Error<ReadErrorKind> {
  using Error::Error;
  using enum ReadErrorKind;
  static ReadError reset(VarInt code);
  static ReadError connection_lost(ConnectionError e);

  VarInt code = 0;  // Reset: the peer's code
  // ConnectionLost: the error that ended the connection.
  const ConnectionError* connection_error() const { return cause() ? cause()->as<ConnectionError>() : nullptr; }
};

enum class WriteErrorKind {
  Stopped,         // the peer stopped reading; `code` is its application code
  ConnectionLost,  // the connection ended; the cause is the ConnectionError
  ClosedStream,    // this half was already finished or reset
};
std::string_view describe(WriteErrorKind kind);

struct WriteError : base::Error<WriteErrorKind> {
  using Error::Error;
  using enum WriteErrorKind;
  static WriteError stopped(VarInt code);
  static WriteError connection_lost(ConnectionError e);

  VarInt code = 0;  // Stopped: the peer's code
  const ConnectionError* connection_error() const { return cause() ? cause()->as<ConnectionError>() : nullptr; }
};

// Waiting for the peer to take a sent stream failed.
enum class StoppedErrorKind { ConnectionLost };
std::string_view describe(StoppedErrorKind kind);

struct StoppedError : base::Error<StoppedErrorKind> {
  using Error::Error;
  using enum StoppedErrorKind;
  static StoppedError connection_lost(ConnectionError e) { return StoppedError(ConnectionLost, std::move(e)); }
  const ConnectionError* connection_error() const { return cause() ? cause()->as<ConnectionError>() : nullptr; }
};

enum class ReadToEndErrorKind {
  Read,     // transparent: the cause is the ReadError
  TooLong,  // the stream holds more than the limit
};
std::string_view describe(ReadToEndErrorKind kind);

struct ReadToEndError : base::Error<ReadToEndErrorKind> {
  using Error::Error;
  using enum ReadToEndErrorKind;
  static ReadToEndError read(ReadError e) { return ReadToEndError(Read, std::move(e)); }
  const ReadError* read_error() const { return cause() ? cause()->as<ReadError>() : nullptr; }
};

enum class ReadExactErrorKind {
  FinishedEarly,  // the stream ended first; `read` bytes had come
  Read,           // transparent: the cause is the ReadError
};
std::string_view describe(ReadExactErrorKind kind);

struct ReadExactError : base::Error<ReadExactErrorKind> {
  using Error::Error;
  using enum ReadExactErrorKind;
  static ReadExactError finished_early(std::size_t read);
  static ReadExactError read_failed(ReadError e) { return ReadExactError(Read, std::move(e)); }

  std::size_t read = 0;  // FinishedEarly: bytes that came before the end
  const ReadError* read_error() const { return cause() ? cause()->as<ReadError>() : nullptr; }
};

// Reason bytes from a peer as printable text: printable ASCII kept, everything else as \xNN.
std::string escape_reason(std::span<const std::uint8_t> reason);

}  // namespace pemu::quic
