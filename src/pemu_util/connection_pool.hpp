// A pool of outgoing connections under one ALPN: one dial per remote shared by every caller, reference-counted
// holds, idle connections closed after a timeout, and at most a given number of remotes listed at a time.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/error.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu/endpoint/dial.hpp"
#include "pemu_base/key.hpp"
#include "pemu_base/meta.hpp"

namespace pemu::util::connection_pool {

// Called after each successful dial; a failure drops the new connection and fails the dial.
using OnConnected =
    std::function<asio::awaitable<std::expected<void, base::AnyError>>(const Dialer& dialer, const Connection& conn)>;

struct Options {
  // Remotes listed at once (connected, dialling, or failed and not yet removed) before the pool evicts the
  // longest-idle one or refuses.
  std::size_t max_connections = 1024;
  // How long a connection stays open after its last ConnectionRef was dropped.
  base::async::Duration idle_timeout = std::chrono::seconds(5);
  // Bound on the dial plus the on-connect hook.
  base::async::Duration connect_timeout = std::chrono::seconds(1);
  std::shared_ptr<const OnConnected> on_connect;
  // The clock of the connect and idle timers; the process's steady clock when null. Must outlive the pool.
  base::async::Clock* clock = nullptr;
};

enum class PoolConnectErrorKind { Shutdown, Timeout, TooManyConnections, ConnectError, OnConnectError };

// Why the pool gave no connection. The two wrapping kinds are transparent: they display their source's message.
class PoolConnectError {
 public:
  explicit PoolConnectError(PoolConnectErrorKind kind, pemu_base::Meta meta = pemu_base::Meta::here())
      : kind_(kind), meta(meta) {}
  // The dialer's error.
  static PoolConnectError connect_error(base::AnyError source, pemu_base::Meta meta = pemu_base::Meta::here());
  // The on-connect hook's error.
  static PoolConnectError on_connect_error(base::AnyError source, pemu_base::Meta meta = pemu_base::Meta::here());

  PoolConnectErrorKind kind() const { return kind_; }
  // Empty for the wrapping kinds (transparent: a chain shows the source in its place).
  std::string_view message() const;
  const base::AnyError* cause() const { return source_.get(); }
  // The plain display form: the message, or the source's message for a wrapping kind.
  std::string display() const;
  // The alternate display form: the message with its chain of sources.
  std::string to_string() const;
  // The plain debug form: the message and every source, one per line.
  std::string debug() const;
  // The alternate debug form: the kind as a record, "ConnectError { source: ..., meta: Meta { ... } }".
  std::string debug_alt() const;
  friend bool operator==(const PoolConnectError& e, PoolConnectErrorKind k) { return e.kind_ == k; }

 private:
  PoolConnectErrorKind kind_;
  std::shared_ptr<const base::AnyError> source_;  // the wrapping kinds only; shared by copies

 public:
  pemu_base::Meta meta;
};

namespace detail {
struct Counter;
struct PoolShared;
// Drops one hold; the drop from 1 to 0 wakes the connection's idle watcher.
void release(Counter& c);
}  // namespace detail

// One hold on a pooled connection; move-only.
class OneConnection {
 public:
  explicit OneConnection(std::shared_ptr<detail::Counter> c) : c_(std::move(c)) {}
  OneConnection(OneConnection&&) noexcept = default;
  OneConnection& operator=(OneConnection&& o) noexcept {
    if (this != &o) {
      reset();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~OneConnection() { reset(); }
  void reset() {
    if (c_) detail::release(*c_);
    c_.reset();
  }

 private:
  std::shared_ptr<detail::Counter> c_;
};

// A pooled connection in use: while one exists the connection is not idle. Dropping it drops the connection
// handle, then the hold.
class ConnectionRef {
 public:
  ConnectionRef(Connection conn, OneConnection hold) : hold_(std::move(hold)), conn_(std::move(conn)) {}
  ConnectionRef(ConnectionRef&&) noexcept = default;
  ConnectionRef& operator=(ConnectionRef&&) noexcept = default;

  Connection& operator*() { return conn_; }
  const Connection& operator*() const { return conn_; }
  Connection* operator->() { return &conn_; }
  const Connection* operator->() const { return &conn_; }
  const Connection& connection() const { return conn_; }

 private:
  OneConnection hold_;  // declared first: released after the connection handle
  Connection conn_;
};

// The handle of a pool actor. Copies are cheap and reach the same actor. The actor holds itself only weakly:
// it stops when the last handle is gone (or at shutdown()), closing every connection with 0 and "idle" (no
// holder left) or "drop" (still held).
class ConnectionPool {
 public:
  // Starts the pool actor on `rt`, dialling through `dialer` under `alpn`.
  ConnectionPool(std::shared_ptr<const Dialer> dialer, quic::Bytes alpn, Options options, base::async::RuntimeHandle rt);

  // A connection to `id`, dialled once for every concurrent and later caller; Shutdown once the pool has stopped.
  asio::awaitable<std::expected<ConnectionRef, PoolConnectError>> get_or_connect(pemu_base::PublicKey id) const;
  // Asks the pool to drop `id`'s connection; false once the pool has stopped.
  asio::awaitable<bool> close(pemu_base::PublicKey id) const;
  // Refuses new requests, answers queued ones with Shutdown, closes every connection and returns once every
  // task of the pool has ended.
  asio::awaitable<void> shutdown() const;

  // The remotes listed now, in id order; empty once stopped.
  asio::awaitable<std::vector<pemu_base::PublicKey>> listed() const;
  // Tasks of the pool still running (its actor and its connection actors).
  std::size_t live_tasks() const;
  // Requests the pool actor has routed so far.
  std::uint64_t requests_routed() const;
  // Completes once every task of the pool has ended (whether this handle lives or not).
  asio::awaitable<void> stopped() const;

 private:
  std::shared_ptr<detail::PoolShared> s_;
};

}  // namespace pemu::util::connection_pool
