// What an implementation of the QUIC adapter provides under the handles of transport.hpp.
//
// The handles add what is common to every implementation: strong-handle counting (the last strong handle
// closes the connection with 0 and no reason), read_exact, read_to_end and write_all over read and write, and the
// ownership rules (a stream half holds a strong handle of its connection). An implementation honours the
// stream and connection semantics listed in transport.hpp, and makes every wait cancellable without taking
// anything.
#pragma once

#include "base/async/watch.hpp"
#include "pemu/quic/transport.hpp"

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace pemu::quic {

class SendStreamBackend {
 public:
  virtual ~SendStreamBackend() = default;  // finishes the stream when it was neither finished nor reset
  virtual StreamId id() const = 0;
  virtual asio::awaitable<std::expected<std::size_t, WriteError>> write(std::span<const std::uint8_t> data) = 0;
  // As write, for several pieces in stream order as one write (between 1 and all of their bytes), which the stream
  // may keep by holding their owners instead of copying them. requires: pieces not empty, the first one not empty;
  // the pieces stay put until the write completes. This one writes (copies) the first piece alone; an
  // implementation that keeps what is written in buffers of its own hands the owners over instead.
  virtual asio::awaitable<std::expected<std::size_t, WriteError>> write_pieces(std::span<const SharedBytes> pieces);
  virtual std::expected<void, ClosedStream> finish() = 0;
  virtual std::expected<void, ClosedStream> reset(VarInt code) = 0;
  virtual asio::awaitable<std::expected<std::optional<VarInt>, StoppedError>> stopped() = 0;
};

class RecvStreamBackend {
 public:
  virtual ~RecvStreamBackend() = default;  // stops the stream with 0 when its end was not read
  virtual StreamId id() const = 0;
  virtual asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read(std::span<std::uint8_t> buf) = 0;
  // Up to `max` bytes (max > 0), at least one, in a buffer of their own; nullopt at the end. This one reads into
  // a fresh buffer of at most kMaxCopiedChunk; an implementation that keeps what arrived in buffers of its own
  // hands them over instead.
  static constexpr std::size_t kMaxCopiedChunk = 64 * 1024;
  virtual asio::awaitable<std::expected<std::optional<Bytes>, ReadError>> read_chunk(std::size_t max);
  // Whether read_chunk hands over the implementation's own buffers, without a copy.
  virtual bool hands_over_chunks() const { return false; }
  // What read and read_chunk would give at once, without waiting; 0 or none when no byte is at hand (the end, a
  // reset and errors are left to them). requires: buf not empty, max > 0.
  virtual std::size_t try_read(std::span<std::uint8_t> buf) = 0;
  virtual std::optional<Bytes> try_read_chunk(std::size_t max) = 0;
  // As read_chunk and try_read_chunk, in a buffer that may be shared: a written buffer the sender handed over
  // whole (write_pieces) comes out as it went in. These ones give read_chunk's buffers.
  virtual asio::awaitable<std::expected<std::optional<SharedBytes>, ReadError>> read_shared_chunk(std::size_t max);
  virtual std::optional<SharedBytes> try_read_shared_chunk(std::size_t max);
  virtual std::expected<void, ClosedStream> stop(VarInt code) = 0;
};

struct BiStreamBackends {
  std::unique_ptr<SendStreamBackend> send;
  std::unique_ptr<RecvStreamBackend> recv;
};

// One side of a connection, from the start of its handshake.
class ConnectionBackend {
 public:
  virtual ~ConnectionBackend() = default;

  virtual std::uint64_t stable_id() const = 0;
  virtual RemoteId remote_id() const = 0;  // requires: the handshake completed
  virtual Side side() const = 0;
  virtual Bytes alpn() const = 0;  // requires: the handshake completed

  // The ALPN as soon as the handshake data is known.
  virtual asio::awaitable<std::expected<Bytes, ConnectionError>> handshake_alpn() = 0;
  // Completes when the handshake has completed.
  virtual asio::awaitable<std::expected<void, ConnectionError>> handshake() = 0;

  virtual asio::awaitable<std::expected<BiStreamBackends, ConnectionError>> open_bi() = 0;
  virtual asio::awaitable<std::expected<std::unique_ptr<SendStreamBackend>, ConnectionError>> open_uni() = 0;
  virtual asio::awaitable<std::expected<BiStreamBackends, ConnectionError>> accept_bi() = 0;
  virtual asio::awaitable<std::expected<std::unique_ptr<RecvStreamBackend>, ConnectionError>> accept_uni() = 0;

  virtual void close(VarInt code, std::span<const std::uint8_t> reason) = 0;
  virtual std::optional<ConnectionError> close_reason() const = 0;
  virtual asio::awaitable<ConnectionError> closed() = 0;

  // The smoothed round-trip time; nullopt before any sample, and where the implementation has no estimate.
  virtual std::optional<std::chrono::nanoseconds> smoothed_rtt() const { return std::nullopt; }
  // The source of the last authenticated packet (nullopt until the first after the handshake); the watch closes
  // when the connection is gone. nullopt where the implementation does not know sources.
  virtual std::optional<base::async::WatchReceiver<std::optional<SocketAddr>>> watch_source() const {
    return std::nullopt;
  }

  // `out.size()` bytes exported from the connection's TLS session under `label` (no context); false before the
  // handshake completed, after the session is gone, and where the implementation has no TLS session.
  virtual bool export_keying_material(std::string_view label, std::span<std::uint8_t> out) const {
    (void)label;
    (void)out;
    return false;
  }

  // Strong-handle counting, done by the handles.
  void retain() { strong_.fetch_add(1, std::memory_order_relaxed); }
  // True when this was the last strong handle.
  bool release() { return strong_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  std::atomic<std::size_t> strong_{0};
};

class IncomingBackend {
 public:
  virtual ~IncomingBackend() = default;  // refuses the attempt unless it was consumed
  virtual SocketAddr remote_address() const = 0;
  virtual bool remote_address_validated() const = 0;
  // Each consumes the attempt.
  virtual std::expected<std::shared_ptr<ConnectionBackend>, ConnectionError> accept() = 0;
  // False when the attempt cannot be retried; it is then not consumed.
  virtual bool retry() = 0;
  virtual void refuse() = 0;
  virtual void ignore() = 0;
};

class EndpointBackend {
 public:
  virtual ~EndpointBackend() = default;
  virtual RemoteId id() const = 0;
  // `transport`: this connection's settings instead of the endpoint's (null: the endpoint's); read during the
  // call only. An in-process twin without transport settings ignores it.
  virtual std::expected<std::shared_ptr<ConnectionBackend>, ConnectError> connect(
      const RemoteId& remote, std::vector<Bytes> alpns, const TransportSettings* transport) = 0;
  // Dials a server with an X.509 certificate (Endpoint::connect_to_server). Implementations without that profile
  // refuse.
  virtual std::expected<std::shared_ptr<ConnectionBackend>, ConnectError> connect_to_server(
      const SocketAddr& to, const std::string& server_name, std::vector<Bytes> alpns,
      const pemu_base::CaTlsConfig& trust, const TransportSettings* transport) {
    (void)to;
    (void)server_name;
    (void)alpns;
    (void)trust;
    (void)transport;
    return std::unexpected(ConnectError(ConnectError::NoDefaultClientConfig));
  }
  virtual asio::awaitable<std::unique_ptr<IncomingBackend>> accept() = 0;  // null once closed
  virtual void set_alpns(std::vector<Bytes> alpns) = 0;
  virtual void close(VarInt code, std::span<const std::uint8_t> reason) = 0;
  virtual asio::awaitable<void> wait_idle() = 0;
  virtual std::size_t open_connections() const = 0;
  // Stops at once every task the endpoint still runs (a close that did not finish in time). An endpoint without
  // tasks of its own has nothing to stop.
  virtual void abort() {}
};

}  // namespace pemu::quic
