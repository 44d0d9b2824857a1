// The connected client and its split halves.
#include "pemu_relay/client/client.hpp"

namespace pemu::relay::client {

struct Client::Shared {
  explicit Shared(std::unique_ptr<Conn> c) : conn(std::move(c)) {}
  // Both halves use it at once only as the WebSocket connection allows: one receiving, one sending; their
  // writes meet at its two-party write lock.
  std::unique_ptr<Conn> conn;
};

Client::Client(Conn conn, std::optional<asio::ip::tcp::endpoint> local_addr)
    : conn_(std::make_unique<Conn>(std::move(conn))), local_addr_(std::move(local_addr)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::pair<ClientStream, ClientSink> Client::split() && {
  auto shared = std::make_shared<Shared>(std::move(conn_));
  return {ClientStream(shared, local_addr_), ClientSink(shared)};
}

ClientStream::ClientStream(std::shared_ptr<Client::Shared> s, std::optional<asio::ip::tcp::endpoint> local_addr)
    : s_(std::move(s)), local_addr_(std::move(local_addr)) {}
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;
ClientStream::~ClientStream() = default;

asio::awaitable<std::optional<std::expected<RelayToClientMsg, RecvError>>> ClientStream::next() {
  co_return co_await s_->conn->next();
}

ClientSink::ClientSink(std::shared_ptr<Client::Shared> s) : s_(std::move(s)) {}
ClientSink::ClientSink(ClientSink&&) noexcept = default;
ClientSink& ClientSink::operator=(ClientSink&&) noexcept = default;
ClientSink::~ClientSink() = default;

namespace {
// Hands the waiting message, if any, to the Conn; the room is empty afterwards either way.
std::expected<void, SendError> hand_over(Conn& conn, std::optional<ClientToRelayMsg>& waiting) {
  if (!waiting) return {};
  ClientToRelayMsg msg = std::move(*waiting);
  waiting.reset();
  return conn.start_send(msg);
}
}  // namespace

asio::awaitable<std::expected<void, SendError>> ClientSink::ready() {
  // Queueing never waits (flushing is explicit), so the room is free again as soon as its message is queued.
  co_return hand_over(*s_->conn, waiting_);
}

std::expected<void, SendError> ClientSink::start_send(ClientToRelayMsg msg) {
  if (waiting_)
    return std::unexpected(SendError::stream(ws::WsError::protocol("a message is already waiting to be sent")));
  waiting_ = std::move(msg);
  return {};
}

asio::awaitable<std::expected<void, SendError>> ClientSink::flush() {
  if (auto h = hand_over(*s_->conn, waiting_); !h) co_return h;
  co_return co_await s_->conn->flush();
}

asio::awaitable<std::expected<void, SendError>> ClientSink::close() {
  if (auto h = hand_over(*s_->conn, waiting_); !h) co_return h;
  co_return co_await s_->conn->close();
}

}  // namespace pemu::relay::client
