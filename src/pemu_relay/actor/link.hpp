// What an active relay actor needs of one relay connection: the received messages, sending a run of messages
// with one flush, closing, and the local address; and the dial that gives one. The relay client is the real
// one; tests put an in-process relay in its place.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_relay/client/errors.hpp"
#include "pemu_relay/messages.hpp"

namespace pemu::relay::client {
class Client;
class ClientBuilder;
}  // namespace pemu::relay::client

namespace pemu::relay::actor {

// One connected relay. next() is called by one reader task while send() and close() are called by another:
// the two directions are independent.
class RelayLink {
 public:
  virtual ~RelayLink() = default;
  // The next message; nothing at the end of the stream; an error when reading failed.
  virtual asio::awaitable<std::optional<std::expected<RelayToClientMsg, base::AnyError>>> next() = 0;
  // Writes the messages in order, then flushes once.
  virtual asio::awaitable<std::expected<void, base::AnyError>> send(std::vector<ClientToRelayMsg> msgs) = 0;
  // Closes the sending side (the close message of the WebSocket layer).
  virtual asio::awaitable<std::expected<void, base::AnyError>> close() = 0;
  // The IP of the connection's local address, when it has one.
  virtual std::optional<pemu_base::IpAddr> local_ip() const = 0;
};

using DialResult = std::expected<std::shared_ptr<RelayLink>, client::ConnectError>;
// One connect attempt; each call starts a fresh one.
using Dialer = std::function<asio::awaitable<DialResult>()>;

// A link over a connected relay client (split into its two halves).
std::shared_ptr<RelayLink> client_link(client::Client client);
// A dialer that connects a copy of `builder` each time.
Dialer client_dialer(std::shared_ptr<const client::ClientBuilder> builder);

}  // namespace pemu::relay::actor
