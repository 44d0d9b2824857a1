// The provider's event sender and request tracker.
#include "pemu_blobs/provider/events.hpp"

#include "base/async/clock.hpp"
#include "base/async/timeout.hpp"

namespace pemu::blobs::provider {

namespace async = base::async;

std::string_view describe(ProgressErrorKind kind) {
  switch (kind) {
    case ProgressErrorKind::Limit:
      return "limit";
    case ProgressErrorKind::Permission:
      return "permission";
    case ProgressErrorKind::Internal:
      return "";
  }
  return "";
}

base::codec::Result<AbortReason> decode_abort_reason(base::codec::Reader& r) {
  auto v = r.varint32();
  if (!v) return std::unexpected(v.error());
  // The range check has to precede the cast: a value of 2 or more would otherwise become an
  // AbortReason without an enumerator, which ProgressError::from() would take for a permission
  // refusal.
  if (*v > 1) return std::unexpected(base::codec::CodecError::BadVariant);
  return static_cast<AbortReason>(*v);
}

ProgressError ProgressError::limit(std::source_location meta) { return {ProgressErrorKind::Limit, std::nullopt, meta}; }
ProgressError ProgressError::permission(std::source_location meta) {
  return {ProgressErrorKind::Permission, std::nullopt, meta};
}
ProgressError ProgressError::internal(base::AnyError source, std::source_location meta) {
  return {ProgressErrorKind::Internal, std::move(source), meta};
}
// Passes meta on explicitly, so the error keeps the location of the caller of from() instead of
// this line.
ProgressError ProgressError::from(AbortReason reason, std::source_location meta) {
  return reason == AbortReason::RateLimited ? limit(meta) : permission(meta);
}

// These numbers go to the peer as QUIC error codes and do not follow the enum's order: Limit is
// the first enumerator but has code 2. A cast of kind_ would therefore give wrong codes.
uint64_t ProgressError::code() const {
  switch (kind_) {
    case ProgressErrorKind::Permission:
      return 1;
    case ProgressErrorKind::Limit:
      return 2;
    case ProgressErrorKind::Internal:
      return 3;
  }
  return 3;
}

// Internal is named here and not in describe(), because describe() also supplies message(), which
// to_string() joins with the cause.
std::string_view ProgressError::reason() const {
  return kind_ == ProgressErrorKind::Internal ? "internal" : describe(kind_);
}

std::string ProgressError::message() const { return std::string(describe(kind_)); }

void TransferStats::encode(base::codec::Writer& w) const {
  // Splits the duration so that 1.5 s is written as 1 and 500000000. It must not be negative,
  // since the casts to unsigned would turn a negative part into a huge number.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  w.varint(payload_bytes_sent).varint(other_bytes_sent).varint(other_bytes_read);
  w.varint(static_cast<uint64_t>(secs.count())).varint(static_cast<uint64_t>((duration - secs).count()));
}

void RequestUpdate::encode(base::codec::Writer& w) const {
  // The position in the variant is the encoded tag: Started 0, Progress 1, Completed 2, Aborted 3.
  // Reordering the alternatives changes the encoded form.
  w.variant(value.index());
  std::visit(
      [&](const auto& u) {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, Started>) {
          w.varint(u.index);
          u.hash.encode(w);
          w.varint(u.size);
        } else if constexpr (std::is_same_v<T, Progress>) {
          w.varint(u.end_offset);
        } else {
          // Completed and Aborted share this branch and have the same body, so only the tag
          // written before tells them apart.
          u.stats.encode(w);
        }
      },
      value);
}

void ClientConnected::encode(base::codec::Writer& w) const {
  w.varint(connection_id);
  // The flag tells a reader whether a key follows; without it an absent key could not be told from
  // the bytes that come next.
  w.boolean(endpoint_id.has_value());
  if (endpoint_id) endpoint_id->encode(w);
}
void ConnectionClosed::encode(base::codec::Writer& w) const { w.varint(connection_id); }
void Throttle::encode(base::codec::Writer& w) const { w.varint(connection_id).varint(request_id).varint(size); }

std::vector<uint8_t> ProviderMessage::encode() const {
  base::codec::Writer w;
  // Writes the message's own index and not payload.index(), because one payload type serves two
  // messages: ClientConnected goes out as 0 when asked and as 1 when announced. Whoever builds the
  // message must keep index and payload in step. The channel ends in reply and updates are not
  // encoded.
  w.variant(index);
  std::visit([&](const auto& p) { p.encode(w); }, payload);
  return w.take();
}

namespace {

// Sends a question and waits for its answer, at most `bound`: a lost channel or no answer in time is Internal.
asio::awaitable<std::expected<void, ProgressError>> ask(async::Sender<ProviderMessage> client, ProviderMessage msg,
                                                        std::chrono::milliseconds bound) {
  auto [tx, rx] = async::oneshot<Reply>();
  // The answering end has to be in the message before the send, which moves the message away.
  msg.reply = std::move(tx);
  auto send_op = client.send(std::move(msg));
  auto sent = co_await std::move(send_op);
  if (!sent) co_return std::unexpected(ProgressError::internal(base::AnyError(sent.error().error)));
  auto wait = rx.recv();
  // The bound starts once the send has completed, so time spent sending does not count against it.
  auto timed = async::timeout(async::steady_clock(), async::Duration(bound), std::move(wait));
  auto answer = co_await std::move(timed);
  // The answer is unwrapped in three layers: the timeout, then the oneshot channel, then the
  // receiver's own Reply. The first two failures become Internal, and only a refusal in the Reply
  // becomes Limit or Permission.
  if (!answer) co_return std::unexpected(ProgressError::internal(base::AnyError("no answer from the event receiver in time")));
  if (!*answer) co_return std::unexpected(ProgressError::internal(base::AnyError(answer->error())));
  if (!**answer) co_return std::unexpected(ProgressError::from((**answer).error()));
  co_return std::expected<void, ProgressError>{};
}

}  // namespace

std::string EventSender::debug() const {
  // Modes are printed as their numbers, in the order connected, get, get_many, push, observe,
  // throttle. A default sender gives "EventSender { mask: 0,0,0,5,0,0, inner: None }", where 5 is
  // the Disabled push mode.
  return std::string("EventSender { mask: ") + std::to_string(static_cast<int>(mask_.connected)) + "," +
         std::to_string(static_cast<int>(mask_.get)) + "," + std::to_string(static_cast<int>(mask_.get_many)) + "," +
         std::to_string(static_cast<int>(mask_.push)) + "," + std::to_string(static_cast<int>(mask_.observe)) + "," +
         std::to_string(static_cast<int>(mask_.throttle)) + ", inner: " + (client_ ? "Some(..)" : "None") + " }";
}

asio::awaitable<std::expected<void, ProgressError>> EventSender::client_connected(
    std::function<ClientConnected()> f) const {
  // Without a receiver, or with the mode None, the connection is accepted and f is not called.
  if (!client_ || mask_.connected == ConnectMode::None) co_return std::expected<void, ProgressError>{};
  if (mask_.connected == ConnectMode::Notify) {
    auto client = *client_;
    // Index 1 is the announcement and carries no reply end, so success here means that the message
    // was sent, not that the receiver agreed.
    ProviderMessage msg{1, f(), std::nullopt, std::nullopt};
    auto op = client.send(std::move(msg));
    auto sent = co_await std::move(op);
    if (!sent) co_return std::unexpected(ProgressError::internal(base::AnyError(sent.error().error)));
    co_return std::expected<void, ProgressError>{};
  }
  // Index 0 is the question: the receiver's refusal comes back from ask() as the error of this
  // call.
  ProviderMessage msg{0, f(), std::nullopt, std::nullopt};
  auto op = ask(*client_, std::move(msg), answer_timeout_);
  co_return co_await std::move(op);
}

asio::awaitable<void> EventSender::connection_closed(uint64_t connection_id) const {
  // The mask is not consulted, so the receiver hears of closed connections even when connected is
  // None and it was not told of their start.
  if (!client_) co_return;
  auto client = *client_;
  ProviderMessage msg{2, ConnectionClosed{connection_id}, std::nullopt, std::nullopt};
  auto op = client.send(std::move(msg));
  (void)co_await std::move(op);
}

template <class R>
asio::awaitable<std::expected<RequestTracker, ProgressError>> EventSender::request(
    RequestMode mode, uint8_t notify_index, uint8_t ask_index, std::function<R()> f, uint64_t connection_id,
    uint64_t request_id) const {
  using Out = std::expected<RequestTracker, ProgressError>;
  // Checked before the receiver is looked at, so a Disabled kind is refused even by a sender
  // without a client. This is how the default mask refuses pushes.
  if (mode == RequestMode::Disabled) co_return Out(std::unexpected(ProgressError::permission()));
  std::optional<async::Sender<ProviderMessage>> throttle;
  // Throttling does not depend on the request's mode: with the mode None the tracker can still ask
  // about each piece of data.
  if (client_ && mask_.throttle == ThrottleMode::Intercept) throttle = client_;
  if (mode == RequestMode::None || !client_) {
    co_return RequestTracker(RequestTracker::State::None, std::nullopt, throttle, connection_id, request_id,
                             answer_timeout_);
  }
  // The channel holds 32 updates. Its receiving end travels inside the request message, so it has
  // to exist before that message is sent.
  auto [utx, urx] = async::channel<RequestUpdate>(32);
  ProviderMessage msg;
  msg.payload = RequestReceived<R>{connection_id, request_id, f()};
  msg.updates = std::move(urx);
  // The mode holds two independent choices, whether to ask and whether to log. InterceptLog, for
  // example, gives notify false and log true: the request is asked about and its tracker is
  // Logging.
  const bool notify = mode == RequestMode::Notify || mode == RequestMode::NotifyLog;
  const bool log = mode == RequestMode::NotifyLog || mode == RequestMode::InterceptLog;
  if (notify) {
    msg.index = notify_index;
    auto client = *client_;
    auto op = client.send(std::move(msg));
    auto sent = co_await std::move(op);
    if (!sent) co_return Out(std::unexpected(ProgressError::internal(base::AnyError(sent.error().error))));
  } else {
    msg.index = ask_index;
    auto op = ask(*client_, std::move(msg), answer_timeout_);
    auto answered = co_await std::move(op);
    // On a refusal or a missing answer no tracker is made, and the sending end of the update
    // channel goes away with this coroutine.
    if (!answered) co_return Out(std::unexpected(answered.error()));
  }
  // A Plain tracker also receives the sending end. It sends no updates, but the end stays alive as
  // long as the tracker does.
  co_return RequestTracker(log ? RequestTracker::State::Logging : RequestTracker::State::Plain, std::move(utx),
                           throttle, connection_id, request_id, answer_timeout_);
}

asio::awaitable<std::expected<RequestTracker, ProgressError>> EventSender::request_get(
    std::function<protocol::GetRequest()> f, uint64_t connection_id, uint64_t request_id) const {
  // The announcing index comes before the asking index. Both are uint8_t, so swapping them would
  // compile and label questions as announcements.
  auto op = request<protocol::GetRequest>(mask_.get, 4, 3, std::move(f), connection_id, request_id);
  co_return co_await std::move(op);
}
asio::awaitable<std::expected<RequestTracker, ProgressError>> EventSender::request_get_many(
    std::function<protocol::GetManyRequest()> f, uint64_t connection_id, uint64_t request_id) const {
  auto op = request<protocol::GetManyRequest>(mask_.get_many, 6, 5, std::move(f), connection_id, request_id);
  co_return co_await std::move(op);
}
asio::awaitable<std::expected<RequestTracker, ProgressError>> EventSender::request_push(
    std::function<protocol::PushRequest()> f, uint64_t connection_id, uint64_t request_id) const {
  auto op = request<protocol::PushRequest>(mask_.push, 8, 7, std::move(f), connection_id, request_id);
  co_return co_await std::move(op);
}
asio::awaitable<std::expected<RequestTracker, ProgressError>> EventSender::request_observe(
    std::function<protocol::ObserveRequest()> f, uint64_t connection_id, uint64_t request_id) const {
  // Observe has no logging modes: its Notify and Intercept give the plain state.
  const RequestMode mode = mask_.observe == ObserveMode::Notify      ? RequestMode::Notify
                           : mask_.observe == ObserveMode::Intercept ? RequestMode::Intercept
                                                                     : RequestMode::None;
  // ObserveMode has no Disabled value, so the mask alone cannot refuse an observation; only a
  // receiver asked through Intercept can.
  auto op = request<protocol::ObserveRequest>(mode, 10, 9, std::move(f), connection_id, request_id);
  co_return co_await std::move(op);
}

asio::awaitable<void> RequestTracker::transfer_started(uint64_t index, const Hash& hash, uint64_t size) {
  if (!logging() || !updates_) co_return;
  RequestUpdate u{RequestUpdate::Started{index, hash, size}};
  // Waits for the send, unlike progress updates, so a full channel delays the transfer instead of
  // losing its start.
  auto op = updates_->send(std::move(u));
  (void)co_await std::move(op);
}

asio::awaitable<std::expected<void, ProgressError>> RequestTracker::transfer_progress(uint64_t len,
                                                                                     uint64_t end_offset) {
  if (logging() && updates_) {
    // A full channel drops the update without an error, so the receiver can see gaps. Each update
    // carries the end offset and not the length of the piece, so a later one still tells how far
    // the transfer has come.
    auto offered = updates_->try_send(RequestUpdate{RequestUpdate::Progress{end_offset}});
    if (!offered && offered.error().kind() == async::ChannelErrorKind::Closed)
      co_return std::unexpected(ProgressError::internal(base::AnyError(offered.error().error)));
  }
  if (throttle_) {
    ProviderMessage msg{11, Throttle{connection_id_, request_id_, len}, std::nullopt, std::nullopt};
    // The question carries the length of this piece, not the offset. The caller waits for the
    // answer on each call, so a slow receiver slows the transfer, and a refusal is returned as
    // this call's error.
    auto op = ask(*throttle_, std::move(msg), answer_timeout_);
    co_return co_await std::move(op);
  }
  co_return std::expected<void, ProgressError>{};
}

asio::awaitable<void> RequestTracker::transfer_completed(TransferStats stats) {
  if (!logging() || !updates_) co_return;
  RequestUpdate u{RequestUpdate::Completed{stats}};
  // Awaited so that the final statistics are not dropped when progress updates have filled the
  // channel. The result is discarded because the transfer is already over.
  auto op = updates_->send(std::move(u));
  (void)co_await std::move(op);
}

asio::awaitable<void> RequestTracker::transfer_aborted(TransferStats stats) {
  if (!logging() || !updates_) co_return;
  // Has the same statistics body as Completed; the alternative chosen here is what tells the
  // receiver that the transfer did not finish.
  RequestUpdate u{RequestUpdate::Aborted{stats}};
  auto op = updates_->send(std::move(u));
  (void)co_await std::move(op);
}

}  // namespace pemu::blobs::provider
