// The provider's optional event channel: what it tells an application component (connections, requests,
// transfer progress), what it asks it first (connections, requests, each piece of data when throttled), the
// per-request tracker that reports a transfer, and the refusals that become QUIC error codes.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/error.hpp"
#include "pemu_base/key.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/protocol/request.hpp"

namespace pemu::blobs::provider {

enum class ConnectMode : uint8_t { None = 0, Notify = 1, Intercept = 2 };
enum class RequestMode : uint8_t { None = 0, Notify = 1, Intercept = 2, NotifyLog = 3, InterceptLog = 4, Disabled = 5 };
enum class ObserveMode : uint8_t { None = 0, Notify = 1, Intercept = 2 };
enum class ThrottleMode : uint8_t { None = 0, Intercept = 1 };

// Per kind of event: ignored, announced, or asked about. The default announces nothing and refuses pushes.
struct EventMask {
  ConnectMode connected = ConnectMode::None;
  RequestMode get = RequestMode::None;
  RequestMode get_many = RequestMode::None;
  RequestMode push = RequestMode::Disabled;
  ObserveMode observe = ObserveMode::None;
  ThrottleMode throttle = ThrottleMode::None;
  friend bool operator==(const EventMask&, const EventMask&) = default;
};

// The receiver's refusal.
enum class AbortReason : uint8_t { RateLimited = 0, Permission = 1 };
// A varint of at most five bytes whose value is 0 or 1.
base::codec::Result<AbortReason> decode_abort_reason(base::codec::Reader& r);

enum class ProgressErrorKind { Limit, Permission, Internal };
std::string_view describe(ProgressErrorKind kind);  // "limit", "permission"; Internal is transparent

// A refusal or a failure of the event machinery. Its QUIC application error code and close reason: Permission 1
// "permission", Limit 2 "limit", Internal 3 "internal".
class ProgressError {
 public:
  static ProgressError limit(std::source_location meta = std::source_location::current());
  static ProgressError permission(std::source_location meta = std::source_location::current());
  static ProgressError internal(base::AnyError source, std::source_location meta = std::source_location::current());
  static ProgressError from(AbortReason reason, std::source_location meta = std::source_location::current());

  ProgressErrorKind kind() const { return kind_; }
  uint64_t code() const;
  std::string_view reason() const;
  std::string message() const;
  const base::AnyError* cause() const { return source_ ? &*source_ : nullptr; }
  const std::source_location& meta() const { return meta_; }
  std::string to_string() const { return base::join_chain(message(), cause()); }

 private:
  ProgressError(ProgressErrorKind k, std::optional<base::AnyError> s, std::source_location m)
      : kind_(k), source_(std::move(s)), meta_(m) {}
  ProgressErrorKind kind_;
  std::optional<base::AnyError> source_;
  std::source_location meta_;
};

struct TransferStats {
  uint64_t payload_bytes_sent = 0;
  uint64_t other_bytes_sent = 0;
  uint64_t other_bytes_read = 0;
  std::chrono::nanoseconds duration{0};
  void encode(base::codec::Writer& w) const;  // the counters, then whole seconds and nanoseconds
  friend bool operator==(const TransferStats&, const TransferStats&) = default;
};

// Updates on a request's channel.
struct RequestUpdate {
  struct Started {
    uint64_t index;
    Hash hash;
    uint64_t size;
  };
  struct Progress {
    uint64_t end_offset;
  };
  struct Completed {
    TransferStats stats;
  };
  struct Aborted {
    TransferStats stats;
  };
  std::variant<Started, Progress, Completed, Aborted> value;
  void encode(base::codec::Writer& w) const;
};

struct ClientConnected {
  uint64_t connection_id = 0;
  std::optional<pemu_base::PublicKey> endpoint_id;
  void encode(base::codec::Writer& w) const;
};
struct ConnectionClosed {
  uint64_t connection_id = 0;
  void encode(base::codec::Writer& w) const;
};
template <class R>
struct RequestReceived {
  uint64_t connection_id = 0;
  uint64_t request_id = 0;
  R request;
  void encode(base::codec::Writer& w) const {
    w.varint(connection_id).varint(request_id);
    request.encode(w);
  }
};
struct Throttle {
  uint64_t connection_id = 0;
  uint64_t request_id = 0;
  uint64_t size = 0;
  void encode(base::codec::Writer& w) const;
};

using Reply = std::expected<void, AbortReason>;

// One message to the receiver with its channel ends: `index` is the message's variant index (0 to 11); `reply`
// is set for the exchanges that wait for an answer; `updates` for the request messages.
struct ProviderMessage {
  using Payload = std::variant<ClientConnected, ConnectionClosed, RequestReceived<protocol::GetRequest>,
                               RequestReceived<protocol::GetManyRequest>, RequestReceived<protocol::PushRequest>,
                               RequestReceived<protocol::ObserveRequest>, Throttle>;
  uint8_t index = 0;
  Payload payload;
  std::optional<base::async::OneshotSender<Reply>> reply;
  std::optional<base::async::Receiver<RequestUpdate>> updates;
  // The payload's compact form, its variant index first.
  std::vector<uint8_t> encode() const;
};

// How long the provider waits for the receiver's answer to a question before it gives up with Internal.
inline constexpr std::chrono::seconds kEventAnswerTimeout{30};

class RequestTracker;

// The provider's event sender: a mask and, optionally, the receiver's channel. Cheap to copy; copies share the
// channel.
class EventSender {
 public:
  EventSender() = default;
  EventSender(EventMask mask, std::optional<base::async::Sender<ProviderMessage>> client,
              std::chrono::milliseconds answer_timeout = kEventAnswerTimeout)
      : mask_(mask), client_(std::move(client)), answer_timeout_(answer_timeout) {}

  const EventMask& mask() const { return mask_; }
  bool has_client() const { return client_.has_value(); }
  std::string debug() const;

  // Asks or tells the receiver about a new connection, by the mask's connect mode.
  asio::awaitable<std::expected<void, ProgressError>> client_connected(std::function<ClientConnected()> f) const;
  // Tells the receiver that a connection ended (whenever there is a receiver); a failure is ignored.
  asio::awaitable<void> connection_closed(uint64_t connection_id) const;

  // Announces a request of one kind by its mode; the request's copy is made only when a message is sent.
  asio::awaitable<std::expected<RequestTracker, ProgressError>> request_get(
      std::function<protocol::GetRequest()> f, uint64_t connection_id, uint64_t request_id) const;
  asio::awaitable<std::expected<RequestTracker, ProgressError>> request_get_many(
      std::function<protocol::GetManyRequest()> f, uint64_t connection_id, uint64_t request_id) const;
  asio::awaitable<std::expected<RequestTracker, ProgressError>> request_push(
      std::function<protocol::PushRequest()> f, uint64_t connection_id, uint64_t request_id) const;
  asio::awaitable<std::expected<RequestTracker, ProgressError>> request_observe(
      std::function<protocol::ObserveRequest()> f, uint64_t connection_id, uint64_t request_id) const;

 private:
  template <class R>
  asio::awaitable<std::expected<RequestTracker, ProgressError>> request(RequestMode mode, uint8_t notify_index,
                                                                        uint8_t ask_index, std::function<R()> f,
                                                                        uint64_t connection_id,
                                                                        uint64_t request_id) const;
  EventMask mask_;
  std::optional<base::async::Sender<ProviderMessage>> client_;
  std::chrono::milliseconds answer_timeout_ = kEventAnswerTimeout;
};

// Reports one request's transfer: in the logging state updates go on the request's channel; with a throttle
// client each piece of data is asked about.
class RequestTracker {
 public:
  enum class State { None, Plain, Logging };
  RequestTracker() = default;
  RequestTracker(State state, std::optional<base::async::Sender<RequestUpdate>> updates,
                 std::optional<base::async::Sender<ProviderMessage>> throttle, uint64_t connection_id,
                 uint64_t request_id, std::chrono::milliseconds answer_timeout = kEventAnswerTimeout)
      : state_(state), updates_(std::move(updates)), throttle_(std::move(throttle)),
        connection_id_(connection_id), request_id_(request_id), answer_timeout_(answer_timeout) {}

  State state() const { return state_; }
  bool logging() const { return state_ == State::Logging; }
  // Whether anyone hears of each piece of data sent (progress updates or a throttle): the sender then writes
  // each piece before it reports it.
  bool follows_progress() const { return throttle_.has_value() || (logging() && updates_.has_value()); }

  // Started waits for room; a failure to deliver is ignored.
  asio::awaitable<void> transfer_started(uint64_t index, const Hash& hash, uint64_t size);
  // Progress is offered without waiting (dropped when the channel is full; Internal when it is closed), then the
  // throttle is asked.
  asio::awaitable<std::expected<void, ProgressError>> transfer_progress(uint64_t len, uint64_t end_offset);
  asio::awaitable<void> transfer_completed(TransferStats stats);
  asio::awaitable<void> transfer_aborted(TransferStats stats);

 private:
  State state_ = State::None;
  std::optional<base::async::Sender<RequestUpdate>> updates_;
  std::optional<base::async::Sender<ProviderMessage>> throttle_;
  uint64_t connection_id_ = 0;
  uint64_t request_id_ = 0;
  std::chrono::milliseconds answer_timeout_ = kEventAnswerTimeout;
};

}  // namespace pemu::blobs::provider
