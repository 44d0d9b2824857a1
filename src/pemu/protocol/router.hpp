// The protocol router: the accepting side of the endpoint. It offers the registered ALPNs, runs every incoming
// attempt in a task of its own (at most max_connection_tasks at once; beyond that attempts are refused), hands
// each connection to the handler of its ALPN, and shuts down in order: every handler (each bounded, then
// abandoned with a log line), the connection tasks, the endpoint, what is left.
#pragma once

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "pemu/endpoint/endpoint.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pemu {

enum class AcceptErrorKind { Connecting, Connection, MissingRemoteEndpointId, NotAllowed, User };
std::string_view describe(AcceptErrorKind kind);  // every kind but NotAllowed ("Not allowed.") is transparent
struct AcceptError : base::Error<AcceptErrorKind> {
  using Error::Error;
  using enum AcceptErrorKind;
};

// A protocol served to peers. Called concurrently from many connection tasks; shutdown from the router's loop
// while connections are still being served.
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  virtual std::string debug() const = 0;
  // Default: waits for the handshake (and the endpoint's hooks) and gives the Connection.
  virtual asio::awaitable<std::expected<Connection, AcceptError>> on_accepting(Accepting accepting) const;
  virtual asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const = 0;
  virtual asio::awaitable<void> shutdown() const { co_return; }
};

struct RouterOptions {
  // Connection tasks running at once; attempts beyond are refused (unauthenticated work stays bounded).
  std::size_t max_connection_tasks = 1024;
  // How long one handler's shutdown may take before it is abandoned.
  std::chrono::milliseconds handler_shutdown_timeout = std::chrono::seconds(5);
};

class Router;

class RouterBuilder {
 public:
  // A second handler under one ALPN replaces the first, which is destroyed at once.
  RouterBuilder accept(quic::Bytes alpn, std::shared_ptr<const ProtocolHandler> handler) &&;
  RouterBuilder options(RouterOptions o) &&;
  // Sets the ALPNs on the endpoint and starts the accept loop on `rt`.
  Router spawn(base::async::RuntimeHandle rt) &&;

 private:
  friend class Router;
  explicit RouterBuilder(Endpoint ep) : endpoint_(std::move(ep)) {}
  Endpoint endpoint_;
  std::vector<quic::Bytes> alpns_;
  std::map<quic::Bytes, std::shared_ptr<const ProtocolHandler>> handlers_;
  RouterOptions options_;
};

// Copies share the router; when the last copy goes while the loop runs, the loop and its connection tasks are
// aborted (no handler's shutdown runs; the endpoint stays open).
class Router {
 public:
  static RouterBuilder builder(Endpoint ep) { return RouterBuilder(std::move(ep)); }
  const Endpoint& endpoint() const;
  bool is_shutdown() const;
  // Stops the router and waits for its whole shutdown; later calls return at once.
  asio::awaitable<std::expected<void, base::async::JoinError>> shutdown() const;

  struct State;

 private:
  friend class RouterBuilder;
  explicit Router(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace pemu
