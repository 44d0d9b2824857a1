// The QUIC adapter's interface: endpoints, incoming attempts, handshakes, connections and stream halves.
//
// These are handles over an implementation's backend (backend.hpp): the in-process network of memory/ for
// tests, and the QUIC implementation over UDP. Both give streams QUIC's semantics:
//  - stream ids: the dialler's bidirectional streams are 0, 4, 8..., the acceptor's 1, 5, 9...;
//    unidirectional ones are 2 and 3 mod 4 in the same way;
//  - a stream reaches the peer with its first data, finish or reset (or, for a bidirectional stream, a stop of
//    its receiving half), together with every lower-numbered stream of its kind, and is accepted in id order;
//  - writers wait for flow-control credit, which the reader returns as it reads; openers wait for stream credit,
//    which the peer returns as streams end;
//  - the last strong handle of a connection (a Connection, a Connecting, or a stream half) closes it with
//    code 0 and no reason.
// Every wait that depends on the peer ends when the connection ends (a transport over a network ends a
// connection whose peer stays silent past its idle timeout), and can be cancelled (asio's terminal
// cancellation: the wait throws operation_aborted and takes nothing), so callers bound it with a timer.
#pragma once

#include "pemu/quic/errors.hpp"
#include "pemu/quic/remote_id.hpp"
#include "pemu/quic/transport_settings.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace base::async {
class Clock;
}

namespace pemu_base {
struct CaTlsConfig;
}

namespace pemu::quic {

using StreamId = std::uint64_t;

// Which side of a connection: the dialler is QUIC's client, the acceptor its server.
enum class Side { Dialler, Acceptor };

// A UDP socket address as QUIC sees it: IPv6, with IPv4 as v4-mapped.
struct SocketAddr {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  std::string to_string() const;  // "[ip]:port"
};

class ConnectionBackend;
class SendStreamBackend;
class RecvStreamBackend;
class IncomingBackend;
class EndpointBackend;

class Connection;

// The sending half of a stream. Move-only. Dropping it finishes the stream when it was neither finished nor
// reset (the peer sees the end after the bytes written).
class SendStream {
 public:
  SendStream();
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  StreamId id() const;
  // Takes between 1 and data.size() bytes once flow control allows any (data must not be empty).
  asio::awaitable<std::expected<std::size_t, WriteError>> write(std::span<const std::uint8_t> data);
  // Takes all of data, waiting for credit as often as needed.
  asio::awaitable<std::expected<void, WriteError>> write_all(std::span<const std::uint8_t> data);
  // As write_all; the in-process transport keeps the bytes by holding `data.owner`, without copying them.
  asio::awaitable<std::expected<void, WriteError>> write_all_shared(SharedBytes data);
  // As write_all_shared for several pieces, written one after the other as one write where the transport can
  // (one wake-up of the reader, full packets).
  asio::awaitable<std::expected<void, WriteError>> write_all_pieces(std::vector<SharedBytes> pieces);
  // No more data: the peer reads the end after the bytes written.
  std::expected<void, ClosedStream> finish();
  // Abandons the stream: the peer's reads fail with `code`; unsent data is dropped.
  std::expected<void, ClosedStream> reset(VarInt code);
  // Completes when the peer has all of a finished stream (nullopt), after a reset of ours (nullopt), or when
  // the peer stopped it (its code).
  asio::awaitable<std::expected<std::optional<VarInt>, StoppedError>> stopped();

  explicit operator bool() const { return b_ != nullptr; }

 private:
  friend class Connection;
  SendStream(std::shared_ptr<ConnectionBackend> conn, std::unique_ptr<SendStreamBackend> b);
  void release();
  std::shared_ptr<ConnectionBackend> conn_;  // a strong handle of the connection; released after b_
  std::unique_ptr<SendStreamBackend> b_;
};

// The receiving half of a stream. Move-only. Dropping it before its end stops it with code 0.
class RecvStream {
 public:
  RecvStream();
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  StreamId id() const;
  // Up to buf.size() bytes, at least one (buf must not be empty); nullopt at the end of the stream.
  asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read(std::span<std::uint8_t> buf);
  // Up to `max` bytes (max > 0), at least one, in a buffer of their own; nullopt at the end of the stream.
  asio::awaitable<std::expected<std::optional<Bytes>, ReadError>> read_chunk(std::size_t max);
  // Whether read_chunk hands over the buffers the bytes arrived in, without copying them (the in-process
  // transport); otherwise it copies, as read does.
  bool chunks_without_copy() const;
  // As read and read_chunk, without waiting: bytes that have arrived, 0 or none when no byte is at hand (the end
  // of the stream, a reset and errors are left to the waiting reads).
  std::size_t try_read(std::span<std::uint8_t> buf);
  std::optional<Bytes> try_read_chunk(std::size_t max);
  // As read_chunk and try_read_chunk, in a buffer that may be shared (with chunks_without_copy, bytes written by
  // write_all_shared come in the writer's own buffer).
  asio::awaitable<std::expected<std::optional<SharedBytes>, ReadError>> read_shared_chunk(std::size_t max);
  std::optional<SharedBytes> try_read_shared_chunk(std::size_t max);
  // Fills buf completely.
  asio::awaitable<std::expected<void, ReadExactError>> read_exact(std::span<std::uint8_t> buf);
  // The rest of the stream; TooLong as soon as it holds more than `limit` bytes (nothing past limit + 1 bytes is
  // buffered). A limit of 0 accepts only a stream that ends at once.
  asio::awaitable<std::expected<Bytes, ReadToEndError>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending: its writes fail with `code`; unread data is dropped.
  std::expected<void, ClosedStream> stop(VarInt code);

  explicit operator bool() const { return b_ != nullptr; }

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<ConnectionBackend> conn, std::unique_ptr<RecvStreamBackend> b);
  void release();
  std::shared_ptr<ConnectionBackend> conn_;  // a strong handle of the connection; released after b_
  std::unique_ptr<RecvStreamBackend> b_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class WeakConnectionHandle;

// A strong handle of an established connection; copies share the connection.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection& o);
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection o) noexcept;
  ~Connection();

  // Unique among the connections alive at the same time in this process.
  std::uint64_t stable_id() const;
  RemoteId remote_id() const;
  Side side() const;
  Bytes alpn() const;

  // Each waits for stream credit from the peer; fails once the connection is closed.
  asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi();
  asio::awaitable<std::expected<SendStream, ConnectionError>> open_uni();
  // The peer's next stream of the kind, in id order.
  asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi();
  asio::awaitable<std::expected<RecvStream, ConnectionError>> accept_uni();

  // Closes at once: the peer sees ApplicationClosed with `code` and exactly `reason`, this side LocallyClosed;
  // every wait on the connection ends. Later calls change nothing. requires: code <= kMaxVarInt.
  void close(VarInt code, std::span<const std::uint8_t> reason);
  // nullopt while open.
  std::optional<ConnectionError> close_reason() const;
  // Completes when the connection is closed, with the error that closed it.
  asio::awaitable<ConnectionError> closed() const;

  WeakConnectionHandle weak_handle() const;

  explicit operator bool() const { return b_ != nullptr; }
  bool same_connection(const Connection& o) const { return b_ == o.b_; }

  // For implementations: takes one strong count of `b`.
  static Connection adopt(std::shared_ptr<ConnectionBackend> b);
  // The implementation's side of this connection (path_info.hpp reads it).
  const ConnectionBackend* backend() const { return b_.get(); }

 private:
  friend class SendStream;
  friend class RecvStream;
  friend class WeakConnectionHandle;
  friend class Connecting;
  std::shared_ptr<ConnectionBackend> b_;
};

// Does not keep the connection open.
class WeakConnectionHandle {
 public:
  WeakConnectionHandle() = default;
  // A new strong handle while the connection's state exists (even closed); nullopt once it is gone.
  std::optional<Connection> upgrade() const;

 private:
  friend class Connection;
  explicit WeakConnectionHandle(std::weak_ptr<ConnectionBackend> b) : b_(std::move(b)) {}
  std::weak_ptr<ConnectionBackend> b_;
};

// A handshake in progress, on either side. Dropping it closes the connection.
class Connecting {
 public:
  Connecting() = default;
  explicit Connecting(Connection c) : c_(std::move(c)) {}

  // The negotiated ALPN as soon as the handshake data is known (before the handshake completes).
  asio::awaitable<std::expected<Bytes, ConnectionError>> alpn() const;
  // The connection once the handshake has completed.
  asio::awaitable<std::expected<Connection, ConnectionError>> established() &&;

 private:
  Connection c_;
};

class Incoming;

// A retry the implementation would not send (the attempt was already retried); gives the attempt back.
struct RetryError {
  explicit RetryError(std::unique_ptr<IncomingBackend> in);
  RetryError(RetryError&&) noexcept;
  RetryError& operator=(RetryError&&) noexcept;
  ~RetryError();
  Incoming into_incoming() &&;
  std::string message() const { return "retry refused"; }
  const base::AnyError* cause() const { return nullptr; }
  std::unique_ptr<IncomingBackend> incoming;
};

// An incoming connection attempt before any handshake. Consumed by exactly one of accept, retry, refuse or
// ignore; dropping it refuses it.
class Incoming {
 public:
  explicit Incoming(std::unique_ptr<IncomingBackend> b);
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  SocketAddr remote_address() const;
  // True when the peer proved it receives at its address (it came back after a retry).
  bool remote_address_validated() const;

  // Starts the handshake.
  std::expected<Connecting, ConnectionError> accept() &&;
  // Asks the peer to come again with a token; it returns as a new, validated Incoming.
  std::expected<void, RetryError> retry() &&;
  // Answers with a refusal: the dialler sees ConnectionClosed with CONNECTION_REFUSED.
  void refuse() &&;
  // Drops the attempt without an answer: the dialler times out.
  void ignore() &&;

 private:
  friend struct RetryError;
  std::unique_ptr<IncomingBackend> b_;
};

// A bound endpoint; cheap to copy.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::shared_ptr<EndpointBackend> b) : b_(std::move(b)) {}

  RemoteId id() const;
  // Dials the endpoint with id `remote` offering `alpns` (the acceptor's list chooses). requires: alpns not empty.
  // `transport`: this connection's settings instead of the endpoint's (null: the endpoint's).
  std::expected<Connecting, ConnectError> connect(const RemoteId& remote, std::vector<Bytes> alpns,
                                                  const TransportSettings* transport = nullptr) const;
  // The next incoming attempt; nullopt once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept() const;
  // Dials a server with an X.509 certificate at `to` (no endpoint id): the server's chain must be valid for
  // `server_name` (a DNS name or an IP literal) under `trust`; this side presents no key. The connection's
  // remote_id() is all zero.
  std::expected<Connecting, ConnectError> connect_to_server(const SocketAddr& to, const std::string& server_name,
                                                            std::vector<Bytes> alpns,
                                                            const pemu_base::CaTlsConfig& trust,
                                                            const TransportSettings* transport = nullptr) const;
  // The protocols this endpoint accepts, in order of preference.
  void set_alpns(std::vector<Bytes> alpns) const;
  // Closes every connection with `code` and `reason` and stops accepting and dialling.
  void close(VarInt code, std::span<const std::uint8_t> reason) const;
  // Completes once no connection of this endpoint is open.
  asio::awaitable<void> wait_idle() const;
  // wait_idle within `bound` on `clock`; past it, logs an error, stops what the endpoint still runs and gives
  // false.
  asio::awaitable<bool> wait_idle_within(base::async::Clock& clock, std::chrono::milliseconds bound) const;
  std::size_t open_connections() const;

  explicit operator bool() const { return b_ != nullptr; }

 private:
  std::shared_ptr<EndpointBackend> b_;
};

// ALPN bytes from text.
Bytes alpn_bytes(std::string_view text);

}  // namespace pemu::quic
