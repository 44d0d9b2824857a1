// The connected relay client and its two halves after split: a sink of ClientToRelayMsg and a stream of
// RelayToClientMsg that share one Conn under a two-party lock.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "pemu_relay/client/conn.hpp"

namespace pemu::relay::client {

class ClientStream;
class ClientSink;

class Client {
 public:
  Client(Conn conn, std::optional<asio::ip::tcp::endpoint> local_addr);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  Conn& conn() { return *conn_; }
  const std::optional<asio::ip::tcp::endpoint>& local_addr() const { return local_addr_; }

  // The receiving half and the sending half of one shared Conn. Their writes go through the WebSocket
  // connection's two-party write lock, taken for one operation at a time (the sending half for each flush and
  // close, the receiving half for flushing a pong it owes); receiving itself takes no lock, so a receiver
  // waiting for the relay never holds up a sender.
  std::pair<ClientStream, ClientSink> split() &&;

  struct Shared;

 private:
  std::unique_ptr<Conn> conn_;
  std::optional<asio::ip::tcp::endpoint> local_addr_;
};

class ClientStream {
 public:
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();
  // The next relay message; nothing at the end of the stream.
  asio::awaitable<std::optional<std::expected<RelayToClientMsg, RecvError>>> next();
  // The local address recorded when the client connected.
  const std::optional<asio::ip::tcp::endpoint>& local_addr() const { return local_addr_; }

 private:
  friend class Client;
  ClientStream(std::shared_ptr<Client::Shared> s, std::optional<asio::ip::tcp::endpoint> local_addr);
  std::shared_ptr<Client::Shared> s_;
  std::optional<asio::ip::tcp::endpoint> local_addr_;
};

// Room for one message of its own: ready answers at once while the room is empty; start_send only puts the
// message there; the next ready, flush or close hands it to the Conn first (under the lock) and only then does
// its own work. A message's SendError (ExceedsMaxPacketSize) therefore comes from that next call.
class ClientSink {
 public:
  ClientSink(ClientSink&&) noexcept;
  ClientSink& operator=(ClientSink&&) noexcept;
  ~ClientSink();
  asio::awaitable<std::expected<void, SendError>> ready();
  // requires: ready() succeeded since the last start_send; otherwise the message is refused with StreamError.
  std::expected<void, SendError> start_send(ClientToRelayMsg msg);
  asio::awaitable<std::expected<void, SendError>> flush();
  asio::awaitable<std::expected<void, SendError>> close();

 private:
  friend class Client;
  explicit ClientSink(std::shared_ptr<Client::Shared> s);
  std::shared_ptr<Client::Shared> s_;
  std::optional<ClientToRelayMsg> waiting_;
};

}  // namespace pemu::relay::client
