// The connection task of one gossip peer connection: framing, the send half and the receive half.
#include "pemu_gossip/net/connection.hpp"

#include <array>
#include <map>

#include <asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

#include "base/async/cancel.hpp"
#include "base/async/join_set.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/encoding.hpp"
#include "base/endian.hpp"
#include "base/log.hpp"

namespace pemu_gossip::net {

namespace async = base::async;
namespace quic = pemu::quic;
using proto::state::InEvent;
using StateMessage = proto::state::Message;

namespace {

const std::shared_ptr<spdlog::logger>& connection_log() {
  static const auto l = base::log::logger("pemu_gossip::net");
  return l;
}

constexpr std::size_t kHeaderSize = 32;

bool is_disconnect(const proto::topic::Message& m) {
  auto* swarm = std::get_if<proto::hyparview::Message>(&m.v);
  return swarm && std::holds_alternative<proto::hyparview::Disconnect>(*swarm);
}

// Reads a 4-byte big-endian length; nullopt when the stream ends before all 4 bytes came.
asio::awaitable<std::expected<std::optional<std::uint32_t>, ReadError>> read_prefix(quic::RecvStream& s) {
  std::array<std::uint8_t, 4> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    auto r = co_await s.read(std::span(b).subspan(got));
    if (!r) co_return std::unexpected(ReadError(ReadErrorKind::Io, base::AnyError(r.error())));
    // An end after 1 to 3 bytes is reported like an end after none: the bytes read so far are
    // dropped and the caller sees a clean end.
    if (!*r) co_return std::optional<std::uint32_t>();
    got += **r;
  }
  co_return std::optional<std::uint32_t>(base::endian::load_be<std::uint32_t>(b.data()));
}

}  // namespace

std::string_view to_string(ConnectionOrigin origin) { return origin == ConnectionOrigin::Accept ? "Accept" : "Dial"; }

std::string_view describe(ReadErrorKind kind) {
  switch (kind) {
    case ReadErrorKind::De: return "Deserialization failed";
    case ReadErrorKind::Io: return "IO error";
    case ReadErrorKind::TooLarge: return "message too large";
  }
  return "";
}

std::string_view describe(WriteErrorKind kind) {
  switch (kind) {
    case WriteErrorKind::Connection: return "Connection error";
    case WriteErrorKind::Ser: return "Serialization failed";
    case WriteErrorKind::Io: return "IO error";
    case WriteErrorKind::TooLarge: return "message too large";
  }
  return "";
}

std::string_view describe(ConnectionLoopErrorKind kind) {
  return kind == ConnectionLoopErrorKind::ActorDropped ? "ConnectionLoopError::ActorDropped" : "";
}

// Each message is charged as if it also carried a stream header: its body, its 4-byte prefix, the
// header's 4-byte prefix and 32 bytes of topic, so 100 encoded bytes count as 140. Whoever queues
// a message adds this number and send_half subtracts it, so both sides must use this function or
// the count drifts.
std::size_t queued_size(const StateMessage& m) { return proto::encoded_size(m.message) + 4 + 4 + kHeaderSize; }

std::string topic_short(const TopicId& t) { return base::to_hex(std::span(t.bytes).first(5)); }

// ---- receiving ----

asio::awaitable<std::expected<RecvStreamState, ReadError>> RecvStreamState::create(quic::RecvStream stream,
                                                                                   std::size_t max_message_size) {
  auto n = co_await read_prefix(stream);
  if (!n) co_return std::unexpected(n.error());
  if (!*n)
    co_return std::unexpected(ReadError(ReadErrorKind::Io, base::AnyError("unexpected end of file",
                                                                          base::AnyError("stream ended before header"))));
  // The length comes from the peer, so it is checked before the buffer is allocated; a 4-byte
  // prefix can name almost 4 GiB.
  if (**n > max_message_size) co_return std::unexpected(ReadError(ReadErrorKind::TooLarge));
  std::vector<std::uint8_t> body(**n);
  if (!body.empty()) {
    auto r = co_await stream.read_exact(body);
    if (!r) co_return std::unexpected(ReadError(ReadErrorKind::Io, base::AnyError(r.error())));
  }
  // A body longer than 32 bytes is accepted: its first 32 bytes are the topic and the rest is
  // ignored.
  if (body.size() < kHeaderSize)
    co_return std::unexpected(ReadError(ReadErrorKind::De, base::AnyError("unexpected end of input")));
  TopicId t;
  std::copy_n(body.begin(), kHeaderSize, t.bytes.begin());
  co_return RecvStreamState(std::move(stream), t, max_message_size);
}

asio::awaitable<std::expected<std::optional<proto::topic::Message>, ReadError>> RecvStreamState::next() {
  auto n = co_await read_prefix(stream_);
  if (!n) co_return std::unexpected(n.error());
  if (!*n) co_return std::optional<proto::topic::Message>();
  // A frame of exactly max_ bytes passes here, though write_message refuses to send one that
  // large.
  if (**n > max_) co_return std::unexpected(ReadError(ReadErrorKind::TooLarge));
  buf_.resize(**n);
  if (!buf_.empty()) {
    auto r = co_await stream_.read_exact(buf_);
    if (!r) co_return std::unexpected(ReadError(ReadErrorKind::Io, base::AnyError(r.error())));
  }
  auto m = proto::decode(buf_);
  if (!m) co_return std::unexpected(ReadError(ReadErrorKind::De, base::AnyError(m.error())));
  co_return std::optional<proto::topic::Message>(std::move(*m));
}

namespace {

// Held by recv_half and by its read_stream tasks through one shared_ptr. The token carries news
// back from a reader: the one whose hand-over to the actor fails cancels it, and recv_half wakes
// from its wait for streams and stops the other readers.
struct RecvShared {
  PublicKey peer;
  async::Sender<InEvent> in_event_tx;
  std::size_t max_message_size;
  async::Clock* clock;
  ConnectionLimits limits;
  async::CancellationToken actor_gone;
};

// One incoming stream: its header within the deadline, then its frames in order, each handed to the actor.
asio::awaitable<void> read_stream(quic::RecvStream stream, std::shared_ptr<RecvShared> sh) {
  // Taken before the move below, because the timeout path has no stream left to ask for its id.
  const std::uint64_t sid = stream.id();
  auto creating = RecvStreamState::create(std::move(stream), sh->max_message_size);
  auto header = co_await async::timeout(*sh->clock, sh->limits.header_timeout, std::move(creating));
  // The outer layer is empty when the deadline passed; the inner one holds the read error. The
  // deadline covers the header alone: after it, a stream may stay quiet between frames without a
  // limit.
  if (!header) {
    connection_log()->debug("recv stream {} closed: no header within {} ms", sid, sh->limits.header_timeout.count());
    co_return;  // the stream was dropped inside the cancelled read: stopped
  }
  if (!*header) {
    connection_log()->debug("recv stream closed with error: {}", header->error().to_string());
    co_return;
  }
  RecvStreamState st = std::move(**header);
  connection_log()->debug("stream opened topic={}", topic_short(st.topic()));
  for (;;) {
    auto m = co_await st.next();
    if (!m) {
      connection_log()->debug("recv stream closed with error: {}", m.error().to_string());
      co_return;
    }
    if (!*m) {
      connection_log()->debug("stream closed topic={}", topic_short(st.topic()));
      co_return;
    }
    InEvent ev = proto::state::RecvMessage{sh->peer, StateMessage{st.topic(), std::move(**m)}};
    // The next frame is read only after the channel took this message, so the messages of one
    // stream reach the actor in the order sent.
    auto sending = sh->in_event_tx.send(std::move(ev));
    auto sent = co_await std::move(sending);
    if (!sent) {
      connection_log()->debug("stop recv loop: actor closed");
      sh->actor_gone.cancel();
      co_return;
    }
  }
}

asio::awaitable<void> recv_half(pemu::Connection conn, std::shared_ptr<RecvShared> sh, async::RuntimeHandle rt) {
  using namespace asio::experimental::awaitable_operators;
  async::JoinSet<void> readers(rt);
  for (;;) {
    // Collects the readers that have ended; otherwise size() below would go on counting them and
    // the limit would fill up with finished streams.
    while (readers.try_join_next()) {
    }
    auto accepting = conn.accept_uni();
    auto gone = sh->actor_gone.cancelled();
    // Waits for whichever comes first, a new stream (index 0) or the news that the actor is gone
    // (index 1). Without the second, a quiet peer would keep this loop waiting on behalf of an
    // actor that takes nothing.
    auto r = co_await (std::move(accepting) || std::move(gone));
    if (r.index() == 1) break;
    auto& s = std::get<0>(r);
    if (!s) break;
    if (readers.size() >= sh->limits.max_recv_streams) {
      connection_log()->debug("too many incoming streams ({}): stopping stream {}", readers.size(), s->id());
      (void)s->stop(kStopTooManyStreams);
      continue;
    }
    readers.spawn(read_stream(std::move(*s), sh));
  }
  // With the actor gone, the readers are ended at once, as nobody takes their messages. After a
  // closed connection they run to their own end, so frames that already arrived can still reach
  // the actor.
  if (sh->actor_gone.is_cancelled()) {
    co_await readers.shutdown();
  } else {
    for (;;) {
      auto done = co_await readers.join_next();
      if (!done) break;
    }
  }
  connection_log()->debug("recv loop closed");
}

// ---- sending ----

struct SendHalf {
  pemu::Connection conn;
  std::size_t max_message_size;
  async::RuntimeHandle rt;
  std::map<TopicId, quic::SendStream> streams;
  std::vector<std::uint8_t> buffer;
  async::JoinSet<void> finishing;

  SendHalf(pemu::Connection c, std::size_t max, async::RuntimeHandle r)
      : conn(std::move(c)), max_message_size(max), rt(r), finishing(r) {}
};

asio::awaitable<void> wait_stopped(quic::SendStream s, TopicId topic) {
  auto r = co_await s.stopped();
  (void)r;
  connection_log()->debug("stream closed topic={}", topic_short(topic));
}

asio::awaitable<std::expected<void, WriteError>> write_frame(quic::SendStream& s, std::vector<std::uint8_t>& buf,
                                                             std::size_t max, std::span<const std::uint8_t> body) {
  (void)max;
  // Prefix and body go out in one write from the reused buffer. body must not point into buf,
  // since the resize can move its storage. A 60-byte body gives 64 bytes that start 0, 0, 0, 60.
  buf.resize(4 + body.size());
  base::endian::store_be<std::uint32_t>(buf.data(), static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), buf.begin() + 4);
  auto r = co_await s.write_all(buf);
  if (!r) co_return std::unexpected(WriteError(WriteErrorKind::Io, base::AnyError(r.error())));
  co_return std::expected<void, WriteError>{};
}

asio::awaitable<std::expected<void, WriteError>> write_message(SendHalf& h, const StateMessage& m) {
  const std::size_t size = proto::encoded_size(m.message);
  // Equal counts as too large: with a limit of 600, a message of 599 bytes goes out and one of 600
  // does not. The check comes before a stream is opened, so a refused message puts nothing on the
  // wire. A limit of 32 or less refuses every message, as the header itself would not pass.
  if (size >= h.max_message_size || kHeaderSize >= h.max_message_size)
    co_return std::unexpected(WriteError(WriteErrorKind::TooLarge));
  auto it = h.streams.find(m.topic);
  if (it == h.streams.end()) {
    auto opened = co_await h.conn.open_uni();
    if (!opened) co_return std::unexpected(WriteError(WriteErrorKind::Connection, base::AnyError(opened.error())));
    quic::SendStream s = std::move(*opened);
    auto header = co_await write_frame(s, h.buffer, h.max_message_size, m.topic.bytes);
    if (!header) co_return std::unexpected(header.error());
    connection_log()->debug("stream opened topic={}", topic_short(m.topic));
    // Stored only now, so a failed header write leaves no entry that a later message could take
    // for a ready stream.
    it = h.streams.emplace(m.topic, std::move(s)).first;
  }
  std::vector<std::uint8_t> body(size);
  auto enc = proto::encode(m.message, body);
  if (!enc) co_return std::unexpected(WriteError(WriteErrorKind::Ser, base::AnyError("buffer full")));
  auto wrote = co_await write_frame(it->second, h.buffer, h.max_message_size, body);
  if (!wrote) co_return std::unexpected(wrote.error());
  if (is_disconnect(m.message)) {
    connection_log()->trace("stream closing topic={}", topic_short(m.topic));
    // Moved out first, because erase destroys the stream held in the map. With the entry gone, the
    // topic's next message opens a new stream with a new header.
    quic::SendStream s = std::move(it->second);
    h.streams.erase(it);
    if (s.finish()) h.finishing.spawn(wait_stopped(std::move(s), m.topic));
  }
  co_return std::expected<void, WriteError>{};
}

// Turns the end of the connection into a token that send_half can wait on afresh in each round of
// its select.
asio::awaitable<void> watch_closed(pemu::Connection conn, async::CancellationToken token) {
  auto r = co_await conn.closed();
  (void)r;
  token.cancel();
}

// Returns when the connection closed, a write failed, or the dropped peer's queue is drained.
asio::awaitable<std::expected<void, WriteError>> send_half(ConnectionParams& p, async::Clock& clock, bool& dropped) {
  SendHalf h(p.conn, p.max_message_size, p.rt);
  async::CancellationToken closed;
  async::JoinSet<void> aux(p.rt);
  aux.spawn(watch_closed(p.conn, closed));

  // An oversized message counts as handled, so it costs only itself; any other write error is
  // passed on and ends the send half.
  auto write_one = [&](const StateMessage& m) -> asio::awaitable<std::expected<void, WriteError>> {
    auto r = co_await write_message(h, m);
    if (!r && r.error().kind() == WriteErrorKind::TooLarge) {
      connection_log()->warn("dropping outgoing message of topic {}: {} bytes, limit {}", topic_short(m.topic),
                  proto::encoded_size(m.message), h.max_message_size);
      co_return std::expected<void, WriteError>{};
    }
    co_return r;
  };

  for (auto& m : p.queue) {
    auto r = co_await write_one(m);
    // The bytes are given back whether the message was written, dropped as too large or failed.
    // They must have been added before the task starts, or the unsigned count would wrap below
    // zero.
    if (p.shared) p.shared->bytes.fetch_sub(queued_size(m), std::memory_order_relaxed);
    if (!r) co_return std::unexpected(r.error());
  }
  p.queue.clear();

  // Turned off once the channel is closed: a closed channel is ready at once each time, and the
  // loop would spin on it.
  bool rx_open = true;
  for (;;) {
    auto ev = co_await async::select(async::cancelled(closed), async::when(rx_open, async::recv(p.send_rx)),
                                     async::when(!h.finishing.empty(), async::join_next(h.finishing)));
    if (ev.index() == 0) break;
    // A finished stream's wait has ended; joining it was all there was to do, and it keeps the set
    // from growing.
    if (ev.index() == 2) continue;
    auto& m = std::get<1>(ev);
    if (!m) {
      rx_open = false;
      // The flag is looked at only here, at the moment the queue closes. The actor must therefore
      // set it before it lets go of its sender; set later, it goes unseen and this half runs on
      // until the connection closes.
      if (p.shared && p.shared->peer_dropped.load()) {
        dropped = true;
        break;
      }
      continue;
    }
    auto r = co_await write_one(*m);
    if (p.shared) p.shared->bytes.fetch_sub(queued_size(*m), std::memory_order_relaxed);
    if (!r) co_return std::unexpected(r.error());
  }

  // Finishing marks each stream's end, and the bounded wait below gives the peer time to take the
  // last frames before connection_loop closes the connection. Running out of that time still
  // counts as success.
  for (auto& [topic, s] : h.streams) {
    (void)s.finish();
    h.finishing.spawn(wait_stopped(std::move(s), topic));
  }
  h.streams.clear();
  if (!h.finishing.empty()) {
    connection_log()->trace("send loop closing, waiting for {} send streams to finish", h.finishing.size());
    auto waiting = h.finishing.wait_idle();
    auto done = co_await async::timeout(clock, p.limits.finish_timeout, std::move(waiting));
    if (!done) connection_log()->debug("not all send streams finished within timeout, abort");
  }
  connection_log()->debug("send loop closed");
  co_return std::expected<void, WriteError>{};
}

}  // namespace

asio::awaitable<std::expected<void, ConnectionLoopError>> connection_loop(ConnectionParams p) {
  connection_log()->debug("connection established origin={} peer={}", to_string(p.origin), p.peer.fmt_short().view());
  async::Clock& clock = p.clock ? *p.clock : async::steady_clock();
  auto sh = std::make_shared<RecvShared>(
      RecvShared{p.peer, p.in_event_tx, p.max_message_size, &clock, p.limits, async::CancellationToken()});
  async::JoinSet<void> recv(p.rt);
  recv.spawn(recv_half(p.conn, sh, p.rt));

  bool dropped = false;
  auto sent = co_await send_half(p, clock, dropped);
  // A failed write can leave the connection open, and recv_half would then go on waiting for
  // streams and hold up the join below. Closing the connection ends that wait. When neither branch
  // runs, the send half ended because the connection had closed already.
  if (!sent) {
    connection_log()->debug("send loop failed: {}", sent.error().to_string());
    static constexpr std::string_view reason = "send failed";
    p.conn.close(kCloseSendFailed, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  } else if (dropped) {
    static constexpr std::string_view reason = "peer dropped";
    p.conn.close(kCloseNormal, std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  }
  // Nobody reads the queue from here on, so closing it makes later sends fail instead of piling up
  // while the receive half ends.
  p.send_rx.close();
  auto done = co_await recv.join_next();
  (void)done;
  if (!sent) co_return std::unexpected(ConnectionLoopError(ConnectionLoopErrorKind::Write, base::AnyError(sent.error())));
  co_return std::expected<void, ConnectionLoopError>{};
}

}  // namespace pemu_gossip::net
