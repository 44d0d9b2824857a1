// One gossip connection's task: the send half writes the messages the actor queues for the peer, one
// unidirectional stream per topic (a 32-byte topic header frame, then length-prefixed message frames); the
// receive half reads every stream the peer opens, each in a task of its own, and hands the messages to the actor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/error.hpp"
#include "pemu/endpoint/connection.hpp"
#include "pemu_gossip/proto/state.hpp"

namespace pemu_gossip::net {

using proto::PublicKey;
using proto::TopicId;

enum class ConnectionOrigin { Accept, Dial };
std::string_view to_string(ConnectionOrigin origin);  // "Accept", "Dial"

enum class ReadErrorKind { De, Io, TooLarge };
std::string_view describe(ReadErrorKind kind);  // "Deserialization failed", "IO error", "message too large"
struct ReadError : base::Error<ReadErrorKind> {
  using Error::Error;
  using enum ReadErrorKind;
};

enum class WriteErrorKind { Connection, Ser, Io, TooLarge };
std::string_view describe(WriteErrorKind kind);  // "Connection error", "Serialization failed", ...
struct WriteError : base::Error<WriteErrorKind> {
  using Error::Error;
  using enum WriteErrorKind;
};

// Write, Read and Connection show the error they wrap.
enum class ConnectionLoopErrorKind { Write, Read, Connection, ActorDropped };
std::string_view describe(ConnectionLoopErrorKind kind);
struct ConnectionLoopError : base::Error<ConnectionLoopErrorKind> {
  using Error::Error;
  using enum ConnectionLoopErrorKind;
};

// What the actor and the send half share of one connection's outgoing queue: the bytes queued and not yet
// written (the actor refuses to queue past its bound), and whether the actor dropped the peer (the send half
// then finishes its streams and closes the connection once the queue is drained).
struct SendQueueShared {
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> peer_dropped{false};
};

// The bytes one queued message counts against its peer's bound: its frame and its share of a header.
std::size_t queued_size(const proto::state::Message& m);

struct ConnectionLimits {
  // How long a new incoming stream may take to deliver its header.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Incoming streams read at once per connection; more are stopped.
  std::size_t max_recv_streams = 64;
  // How long the send half waits for its finished streams to be taken by the peer.
  std::chrono::milliseconds finish_timeout = std::chrono::seconds(5);
};

// QUIC application codes gossip closes with.
inline constexpr std::uint64_t kCloseNormal = 0;
inline constexpr std::uint64_t kCloseSendFailed = 1;
inline constexpr std::uint64_t kCloseQueueFull = 2;
inline constexpr std::uint64_t kCloseRefused = 3;
inline constexpr std::uint64_t kStopTooManyStreams = 4;
inline constexpr std::uint64_t kStopHeaderTimeout = 5;

struct ConnectionParams {
  PublicKey peer;
  pemu::Connection conn;
  ConnectionOrigin origin = ConnectionOrigin::Accept;
  base::async::Receiver<proto::state::Message> send_rx;
  std::shared_ptr<SendQueueShared> shared;
  base::async::Sender<proto::state::InEvent> in_event_tx;
  std::size_t max_message_size = 4096;
  std::vector<proto::state::Message> queue;  // collected before the connection: written first, in order
  base::async::Clock* clock = nullptr;       // null: the steady clock; must outlive the task
  base::async::RuntimeHandle rt;             // the receive half and the stream tasks run here
  ConnectionLimits limits;
};

// Runs both halves until both have ended. The send half ends when the connection closes, when a write fails
// (the connection is then closed so that the receive half ends too), or when the peer was dropped and its
// queue drained (the connection is closed once the streams are finished). An outgoing message of
// max_message_size bytes or more is dropped with a log line. The receive half ends when the connection closes
// or the actor is gone; a bad stream (no header in time, a bad header or frame) ends only itself.
// The outcome: Write if the send half failed, else success.
asio::awaitable<std::expected<void, ConnectionLoopError>> connection_loop(ConnectionParams p);

// One incoming stream after its header.
class RecvStreamState {
 public:
  // Reads the header frame: Io when the stream ends before it ("stream ended before header"), TooLarge above
  // max_message_size, De when it holds fewer than 32 bytes.
  static asio::awaitable<std::expected<RecvStreamState, ReadError>> create(pemu::quic::RecvStream stream,
                                                                           std::size_t max_message_size);
  // The next message; nullopt when the stream ended cleanly (before a complete length prefix). TooLarge for a
  // frame above max_message_size, Io for a cut body, De for a body that does not decode.
  asio::awaitable<std::expected<std::optional<proto::topic::Message>, ReadError>> next();
  const TopicId& topic() const { return topic_; }

 private:
  RecvStreamState(pemu::quic::RecvStream s, TopicId t, std::size_t max)
      : stream_(std::move(s)), topic_(t), max_(max) {}
  pemu::quic::RecvStream stream_;
  TopicId topic_;
  std::size_t max_;
  std::vector<std::uint8_t> buf_;
};

// The short text form of a topic id: the hex digits of its first 5 bytes.
std::string topic_short(const TopicId& t);

}  // namespace pemu_gossip::net
