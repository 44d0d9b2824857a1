// The adapter's backends over the QUIC endpoint: connections, stream halves, incoming attempts, the endpoint.
// Every operation takes the endpoint's mutex (but a read of bytes already received, which takes the stream's
// lock alone); waits park on the connection's or the stream's waiter lists.
#include "pemu/quic/net/adapter.hpp"

#include "pemu/quic/backend.hpp"
#include "pemu/quic/net/core.hpp"

#include <algorithm>

namespace pemu::quic::net {

namespace detail {

struct Access {
  static std::shared_ptr<EndpointCore> core(QuicEndpoint& e) { return e.core_; }
  static std::shared_ptr<ConnState> state(QuicConnection& c) { return c.c_; }
};

}  // namespace detail

namespace {

using detail::ConnState;
using detail::EndpointCore;
using detail::StreamRec;

constexpr int kBidi = 0;
constexpr int kUni = 1;

// Closed, or closing at our request (the driver is about to write the close).
bool gone(const ConnState& c) { return c.error || c.close_code; }
// What stream waits see once the connection is gone.
ConnectionError lost(const ConnState& c) { return c.error.value_or(ConnectionError::LocallyClosed); }

// Received bytes claimed by a reader, to be copied after it leaves the stream's lock; `block` keeps them alive.
struct Piece {
  std::shared_ptr<const Bytes> block;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Claims up to `max` received bytes of `st` for the caller to copy: they count as read from here on. A block
// read to its end goes, unless it is the last, which the receive loop may still fill. requires: st.in_mu held.
std::size_t claim_received(StreamRec& st, std::size_t max, std::vector<Piece>& pieces) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, st.in_size));
  std::size_t n = 0;
  while (n < want && !st.in.empty()) {
    const std::shared_ptr<Bytes>& front = st.in.front();
    const std::size_t k = std::min(want - n, front->size() - st.in_front);
    if (k > 0) pieces.push_back(Piece{front, front->data() + st.in_front, k});
    n += k;
    st.in_front += k;
    if (st.in_front < front->size()) continue;
    if (st.in.size() == 1) break;
    st.in.pop_front();
    st.in_front = 0;
  }
  st.in_size -= n;
  return n;
}

// Copies the claimed pieces into `buf`, in order, and lets them go.
void copy_claimed(std::vector<Piece>& pieces, std::span<std::uint8_t> buf) {
  std::size_t at = 0;
  for (const Piece& p : pieces) {
    std::copy_n(p.data, p.size, buf.data() + at);
    at += p.size;
  }
  pieces.clear();
}

// Bytes this stream may still take from the application: its peer's credit, on the stream and on the
// connection, minus what waits to be handed to ngtcp2. requires: mu held, the connection alive.
std::uint64_t room(const ConnState& c, const StreamRec& st) {
  const std::uint64_t pending = st.written - st.sent;
  const std::uint64_t stream_left = ngtcp2_conn_get_max_stream_data_left(c.conn, st.id);
  const std::uint64_t conn_left = ngtcp2_conn_get_max_data_left(c.conn);
  const std::uint64_t s = stream_left > pending ? stream_left - pending : 0;
  const std::uint64_t k = conn_left > c.unsent ? conn_left - c.unsent : 0;
  return std::min(s, k);
}

// Appends `data` to the stream's unacknowledged bytes in chunks of at most kChunk, reusing spare chunks.
// requires: mu held.
// Copies bytes to the end of a stream's send queue in chunks of kChunk (the last one may be shorter), taking the
// connection's spare chunks first. requires: ep->mu held.
class ChunkAppender {
 public:
  ChunkAppender(ConnState& c, StreamRec& st) : c_(c), st_(st) {}
  ChunkAppender(const ChunkAppender&) = delete;
  ChunkAppender& operator=(const ChunkAppender&) = delete;
  ~ChunkAppender() {
    if (!chunk_.empty()) st_.out.push_back(std::move(chunk_));
  }

  void add(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      if (chunk_.size() == detail::kChunk) st_.out.push_back(std::exchange(chunk_, Bytes()));
      if (chunk_.empty() && chunk_.capacity() < detail::kChunk) {
        if (!c_.spare_chunks.empty()) {
          chunk_ = std::move(c_.spare_chunks.back());
          c_.spare_chunks.pop_back();
          chunk_.clear();
        } else {
          chunk_.reserve(detail::kChunk);
        }
      }
      const std::size_t k = std::min(data.size(), detail::kChunk - chunk_.size());
      chunk_.insert(chunk_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k));
      data = data.subspan(k);
    }
  }

 private:
  ConnState& c_;
  StreamRec& st_;
  Bytes chunk_;
};

class NetSend final : public SendStreamBackend {
 public:
  NetSend(std::shared_ptr<EndpointCore> ep, std::shared_ptr<ConnState> c, std::shared_ptr<StreamRec> st)
      : ep_(std::move(ep)), c_(std::move(c)), st_(std::move(st)) {}

  ~NetSend() override {
    std::lock_guard g(ep_->mu);
    if (!st_->send_done()) finish_locked();
  }

  StreamId id() const override { return static_cast<StreamId>(st_->id); }

  asio::awaitable<std::expected<std::size_t, WriteError>> write(std::span<const std::uint8_t> data) override {
    return put(data, {});
  }

  // The pieces are copied into the stream's send queue one after the other, in the same chunks.
  asio::awaitable<std::expected<std::size_t, WriteError>> write_pieces(std::span<const SharedBytes> pieces) override {
    return put({}, pieces);
  }

  std::expected<void, ClosedStream> finish() override {
    std::lock_guard g(ep_->mu);
    if (st_->send_done()) return std::unexpected(ClosedStream());
    finish_locked();
    return {};
  }

  std::expected<void, ClosedStream> reset(VarInt code) override {
    std::lock_guard g(ep_->mu);
    ConnState& c = *c_;
    StreamRec& st = *st_;
    if (st.send_done()) return std::unexpected(ClosedStream());
    st.reset_by_us = true;
    c.unsent -= st.written - st.sent;  // unsent bytes are dropped (sent ones stay until the stream closes)
    st.written = st.sent;
    if (!c.error && c.conn && !st.closed) {
      (void)ngtcp2_conn_shutdown_stream_write(c.conn, st.id, code);
      ep_->wake(c);
    }
    st.stop_watchers.wake_all();
    ep_->retire_if_done(c, st);
    return {};
  }

  asio::awaitable<std::expected<std::optional<VarInt>, StoppedError>> stopped() override {
    ConnState& c = *c_;
    StreamRec& st = *st_;
    using Result = std::expected<std::optional<VarInt>, StoppedError>;
    for (;;) {
      {
        std::lock_guard g(ep_->mu);
        if (st.stop_code) co_return Result(*st.stop_code);
        if (st.fin_acked || st.reset_by_us) co_return Result(std::nullopt);
        if (gone(c)) co_return std::unexpected(StoppedError::connection_lost(lost(c)));
      }
      co_await st.stop_watchers.park(ep_->mu,
                                     [&] { return st.stop_code || st.fin_acked || st.reset_by_us || gone(c); });
    }
  }

 private:
  // Takes between 1 and all of `data` and then `pieces` once the stream has room, copied into its send queue.
  asio::awaitable<std::expected<std::size_t, WriteError>> put(std::span<const std::uint8_t> data,
                                                             std::span<const SharedBytes> pieces) {
    std::size_t total = data.size();
    for (const SharedBytes& p : pieces) total += p.data.size();
    ConnState& c = *c_;
    StreamRec& st = *st_;
    for (;;) {
      {
        std::lock_guard g(ep_->mu);
        if (st.stop_code) co_return std::unexpected(WriteError::stopped(*st.stop_code));
        if (st.send_done()) co_return std::unexpected(WriteError(WriteError::ClosedStream));
        if (gone(c)) co_return std::unexpected(WriteError::connection_lost(lost(c)));
        if (st.closed) co_return std::unexpected(WriteError::stopped(0));
        const std::uint64_t n = std::min<std::uint64_t>(total, room(c, st));
        if (n > 0) {
          {
            ChunkAppender out(c, st);
            const std::uint64_t first = std::min<std::uint64_t>(data.size(), n);
            out.add(data.first(static_cast<std::size_t>(first)));
            std::uint64_t left = n - first;
            for (const SharedBytes& p : pieces) {
              const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(p.data.size(), left));
              out.add(p.data.first(take));
              left -= take;
            }
          }
          st.written += n;
          c.unsent += n;
          queue(c, st_);
          send_locked();
          co_return static_cast<std::size_t>(n);
        }
      }
      co_await c.writers.park(ep_->mu,
                              [&] { return gone(c) || st.stop_code || st.closed || st.send_done() || room(c, st) > 0; });
    }
  }

  static void queue(ConnState& c, const std::shared_ptr<StreamRec>& st) {
    if (st->queued) return;
    st->queued = true;
    c.send_queue.push_back(st);
  }

  void finish_locked() {
    st_->finish_asked = true;
    if (!c_->error && c_->conn && !st_->closed && !st_->stop_code) {
      queue(*c_, st_);
      send_locked();
    }
  }

  // A small write (a request, an answer, a FIN) goes out from this task at once, as far as flow and congestion
  // control let it: waiting for the driver's turn, often on the other worker, cost a small exchange about half its
  // round trip. More than kInlineSend bytes waiting are left to the driver, which packs and encrypts them while
  // this task prepares its next write. The driver is woken either way, for the connection's timers and for what
  // could not go yet. requires: mu held.
  void send_locked() {
    if (c_->unsent <= kInlineSend) ep_->send_now(*c_);
    ep_->wake(*c_);
  }
  static constexpr std::uint64_t kInlineSend = 4096;

  std::shared_ptr<EndpointCore> ep_;
  std::shared_ptr<ConnState> c_;
  std::shared_ptr<StreamRec> st_;
};

// Counts a read parked on an empty stream among the connection's waiting readers until the park ends,
// cancelled or not. The count is raised, with the mutex held, before the park.
struct WaitingRead {
  EndpointCore& ep;
  ConnState& c;
  WaitingRead(EndpointCore& e, ConnState& conn) : ep(e), c(conn) {}
  WaitingRead(const WaitingRead&) = delete;
  WaitingRead& operator=(const WaitingRead&) = delete;
  ~WaitingRead() {
    std::lock_guard g(ep.mu);
    --c.readers_waiting;
  }
};

class NetRecv final : public RecvStreamBackend {
 public:
  NetRecv(std::shared_ptr<EndpointCore> ep, std::shared_ptr<ConnState> c, std::shared_ptr<StreamRec> st)
      : ep_(std::move(ep)), c_(std::move(c)), st_(std::move(st)) {}

  ~NetRecv() override {
    std::lock_guard g(ep_->mu);
    ep_->return_held_credit(*c_, *st_);
    if (!st_->end_read && !st_->stopped_by_us && !st_->reset_code) stop_locked(0);
  }

  StreamId id() const override { return static_cast<StreamId>(st_->id); }

  asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read(std::span<std::uint8_t> buf) override {
    ConnState& c = *c_;
    StreamRec& st = *st_;
    using Result = std::expected<std::optional<std::size_t>, ReadError>;
    for (;;) {
      if (auto n = take_without_endpoint_lock(buf); n > 0) co_return Result(n);
      {
        std::lock_guard g(ep_->mu);
        ep_->return_held_credit(c, st);
        if (st.stopped_by_us) co_return std::unexpected(ReadError(ReadError::ClosedStream));
        if (st.end_read) co_return Result(std::nullopt);  // the end, again
        if (st.reset_code) co_return std::unexpected(ReadError::reset(*st.reset_code));
        std::size_t n = 0;
        bool waiting = false;  // bytes wait to be read (none are taken into an empty buffer)
        {
          std::lock_guard l(st.in_mu);
          waiting = st.in_size > 0;
          n = claim_received(st, buf.size(), pieces_);
        }
        if (waiting) {
          copy_claimed(pieces_, buf);
          ep_->consumed(c, st.id, n, true);
          co_return Result(n);
        }
        // About to wait: what other streams' readers still owe goes back too, so that the peer is not held up
        // by it while nothing is read.
        ep_->return_held_credit(c);
        if (st.fin_received) {
          st.end_read = true;
          ep_->retire_if_done(c, st);
          co_return Result(std::nullopt);
        }
        if (gone(c)) co_return std::unexpected(ReadError::connection_lost(lost(c)));
        ++c.readers_waiting;
        ep_->grow_window_if_held(c);
      }
      const WaitingRead waiting{*ep_, c};
      co_await st.readers.park(ep_->mu, [&] {
        return st.in_size > 0 || st.fin_received || st.reset_code || st.stopped_by_us || gone(c);
      });
    }
  }

  std::size_t try_read(std::span<std::uint8_t> buf) override { return take_without_endpoint_lock(buf); }

  std::optional<Bytes> try_read_chunk(std::size_t max) override {
    std::uint64_t at_hand = 0;
    {
      std::lock_guard l(st_->in_mu);
      if (!st_->in_dropped) at_hand = st_->in_size;
    }
    if (at_hand == 0) return std::nullopt;
    // A copy, as read_chunk makes on this transport.
    Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>({max, at_hand, kMaxCopiedChunk})));
    out.resize(take_without_endpoint_lock(out));
    if (out.empty()) return std::nullopt;
    return out;
  }

  std::expected<void, ClosedStream> stop(VarInt code) override {
    std::lock_guard g(ep_->mu);
    if (st_->stopped_by_us || st_->end_read) return std::unexpected(ClosedStream());
    stop_locked(code);
    return {};
  }

 private:
  // Bytes already received, taken holding the stream's lock alone; 0 when there are none (or the stream was
  // reset or stopped), and then the caller looks under the endpoint's mutex. The peer's credit for them goes
  // back at once when the endpoint's mutex is free, else on the connection driver's next turn (every datagram
  // read wakes it) or the reader's next wait; and less than three eighths of a window stays owed, so the peer
  // is never held up by it (ngtcp2 grants credit once half a window has been read).
  std::size_t take_without_endpoint_lock(std::span<std::uint8_t> buf) {
    ConnState& c = *c_;
    StreamRec& st = *st_;
    std::size_t n = 0;
    std::uint64_t held = 0;
    {
      std::lock_guard l(st.in_mu);
      if (st.in_dropped || st.in_size == 0) return 0;
      n = claim_received(st, buf.size(), pieces_);
      st.credit_held += n;
      held = st.credit_held;
    }
    copy_claimed(pieces_, buf);
    const std::uint64_t total = c.credit_held.fetch_add(n, std::memory_order_relaxed) + n;
    if (held >= c.transport.stream_receive_window / 8 * 3 || total >= c.transport.receive_window / 8 * 3) {
      std::lock_guard g(ep_->mu);
      ep_->return_held_credit(c);
    } else if (std::unique_lock g(ep_->mu, std::try_to_lock); g.owns_lock()) {
      ep_->return_held_credit(c, st);
    }
    return n;
  }

  void stop_locked(VarInt code) {
    ConnState& c = *c_;
    StreamRec& st = *st_;
    ep_->return_held_credit(c, st);
    st.stopped_by_us = true;
    std::uint64_t dropped = 0;
    {
      std::lock_guard l(st.in_mu);
      dropped = st.in_size;
      st.in.clear();
      st.in_front = 0;
      st.in_size = 0;
      st.in_dropped = true;
    }
    ep_->consumed(c, st.id, dropped, false);
    if (!c.error && c.conn && !st.closed && !st.fin_received && !st.reset_code) {
      (void)ngtcp2_conn_shutdown_stream_read(c.conn, st.id, code);
      ep_->wake(c);
    }
    st.readers.wake_all();
    ep_->retire_if_done(c, st);
  }

  std::shared_ptr<EndpointCore> ep_;
  std::shared_ptr<ConnState> c_;
  std::shared_ptr<StreamRec> st_;
  std::vector<Piece> pieces_;  // a read's claimed bytes (kept for its room)
};

class NetConnection final : public ConnectionBackend {
 public:
  NetConnection(std::shared_ptr<EndpointCore> ep, std::shared_ptr<ConnState> c)
      : ep_(std::move(ep)), c_(std::move(c)) {}

  std::uint64_t stable_id() const override { return c_->stable_id; }
  // While the driver reads a handshake flight off the lock, what it learns is not known yet.
  RemoteId remote_id() const override {
    std::lock_guard g(ep_->mu);
    if (c_->reading) return RemoteId{};
    return c_->remote_id.value_or(RemoteId{});
  }
  Side side() const override { return c_->side; }
  Bytes alpn() const override {
    std::lock_guard g(ep_->mu);
    if (c_->reading) return {};
    return c_->alpn;
  }

  asio::awaitable<std::expected<Bytes, ConnectionError>> handshake_alpn() override {
    auto done = co_await handshake();
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return alpn();
  }

  asio::awaitable<std::expected<void, ConnectionError>> handshake() override {
    ConnState& c = *c_;
    for (;;) {
      auto notified = c.changed.notified();
      {
        std::lock_guard g(ep_->mu);
        if (!c.reading && c.confirmed && c.remote_id) co_return std::expected<void, ConnectionError>{};
        if (c.error) co_return std::unexpected(*c.error);
      }
      co_await std::move(notified);
    }
  }

  asio::awaitable<std::expected<BiStreamBackends, ConnectionError>> open_bi() override {
    auto st = co_await open(kBidi);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return BiStreamBackends{std::make_unique<NetSend>(ep_, c_, *st), std::make_unique<NetRecv>(ep_, c_, *st)};
  }

  asio::awaitable<std::expected<std::unique_ptr<SendStreamBackend>, ConnectionError>> open_uni() override {
    auto st = co_await open(kUni);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return std::make_unique<NetSend>(ep_, c_, *st);
  }

  asio::awaitable<std::expected<BiStreamBackends, ConnectionError>> accept_bi() override {
    auto st = co_await accept(kBidi);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return BiStreamBackends{std::make_unique<NetSend>(ep_, c_, *st), std::make_unique<NetRecv>(ep_, c_, *st)};
  }

  asio::awaitable<std::expected<std::unique_ptr<RecvStreamBackend>, ConnectionError>> accept_uni() override {
    auto st = co_await accept(kUni);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return std::make_unique<NetRecv>(ep_, c_, *st);
  }

  void close(VarInt code, std::span<const std::uint8_t> reason) override {
    std::lock_guard g(ep_->mu);
    if (c_->error || c_->close_code) return;
    c_->close_code = code;
    c_->close_reason.assign(reason.begin(), reason.end());
    ep_->wake(*c_);
    // Every wait sees the close at once (after a read off the lock, the driver's close does it).
    if (!c_->reading) ep_->end_streams(*c_);
  }

  std::optional<ConnectionError> close_reason() const override {
    std::lock_guard g(ep_->mu);
    if (c_->error) return c_->error;
    if (c_->close_code) return ConnectionError::LocallyClosed;  // the driver writes the close now
    return std::nullopt;
  }

  std::optional<std::chrono::nanoseconds> smoothed_rtt() const override {
    std::lock_guard g(ep_->mu);
    if (!c_->conn || c_->reading) return std::nullopt;
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(c_->conn, &stat);
    // ngtcp2 reports its initial estimate until a sample arrives: nothing was measured then.
    if (stat.latest_rtt == 0) return std::nullopt;
    return std::chrono::nanoseconds(stat.smoothed_rtt);
  }

  std::optional<base::async::WatchReceiver<std::optional<SocketAddr>>> watch_source() const override {
    return c_->source_rx;
  }

  bool export_keying_material(std::string_view label, std::span<std::uint8_t> out) const override {
    std::lock_guard g(ep_->mu);
    if (c_->reading || !c_->tls || !c_->conn || !ngtcp2_conn_get_handshake_completed(c_->conn)) return false;
    return gnutls_prf_rfc5705(c_->tls, label.size(), label.data(), 0, nullptr, out.size(),
                              reinterpret_cast<char*>(out.data())) == GNUTLS_E_SUCCESS;
  }

  asio::awaitable<ConnectionError> closed() override {
    ConnState& c = *c_;
    for (;;) {
      auto notified = c.changed.notified();
      {
        std::lock_guard g(ep_->mu);
        if (c.error) co_return *c.error;
      }
      co_await std::move(notified);
    }
  }

 private:
  asio::awaitable<std::expected<std::shared_ptr<StreamRec>, ConnectionError>> open(int kind) {
    ConnState& c = *c_;
    auto left = [&] {
      return kind == kBidi ? ngtcp2_conn_get_streams_bidi_left(c.conn) : ngtcp2_conn_get_streams_uni_left(c.conn);
    };
    for (;;) {
      {
        std::lock_guard g(ep_->mu);
        if (gone(c)) co_return std::unexpected(lost(c));
        std::int64_t id = -1;
        // During a read off the lock the connection is the driver's: wait for the wake-up after it.
        const int rv = c.reading       ? NGTCP2_ERR_STREAM_ID_BLOCKED
                       : kind == kBidi ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr)
                                       : ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
        if (rv == 0) {
          auto st = std::make_shared<StreamRec>();
          st->id = id;
          st->can_send = true;
          st->can_recv = kind == kBidi;
          st->handed_out = true;
          c.streams.emplace(id, st);
          co_return st;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
          co_return std::unexpected(ConnectionError::transport_error(NGTCP2_INTERNAL_ERROR, ngtcp2_strerror(rv)));
        }
      }
      co_await c.open_waiters[kind].park(ep_->mu, [&] { return gone(c) || (!c.reading && left() > 0); });
    }
  }

  asio::awaitable<std::expected<std::shared_ptr<StreamRec>, ConnectionError>> accept(int kind) {
    ConnState& c = *c_;
    // The peer's streams: low bit set when the peer is the acceptor (QUIC's server).
    const std::int64_t base = (kind == kUni ? 2 : 0) + (c.side == Side::Dialler ? 1 : 0);
    auto next = [&] { return static_cast<std::int64_t>(c.next_accept[kind] * 4) + base; };
    for (;;) {
      {
        std::lock_guard g(ep_->mu);
        if (gone(c)) co_return std::unexpected(lost(c));
        if (auto it = c.reading ? c.streams.end() : c.streams.find(next()); it != c.streams.end()) {
          auto st = it->second;
          ++c.next_accept[kind];
          st->handed_out = true;
          ep_->retire_if_done(c, *st);
          co_return st;
        }
      }
      co_await c.accept_waiters[kind].park(ep_->mu,
                                           [&] { return gone(c) || (!c.reading && c.streams.contains(next())); });
    }
  }

  std::shared_ptr<EndpointCore> ep_;
  std::shared_ptr<ConnState> c_;
};

class NetIncoming final : public IncomingBackend {
 public:
  NetIncoming(std::shared_ptr<EndpointCore> ep, std::unique_ptr<QuicIncoming> in)
      : ep_(std::move(ep)), in_(std::move(in)) {}

  SocketAddr remote_address() const override { return in_->remote_address(); }
  bool remote_address_validated() const override { return in_->remote_address_validated(); }

  std::expected<std::shared_ptr<ConnectionBackend>, ConnectionError> accept() override {
    auto c = in_->accept();
    if (!c) return std::unexpected(std::move(c.error()));
    return std::make_shared<NetConnection>(ep_, detail::Access::state(**c));
  }
  bool retry() override { return in_->retry(); }
  void refuse() override { in_->refuse(); }
  void ignore() override { in_->ignore(); }

 private:
  std::shared_ptr<EndpointCore> ep_;
  std::unique_ptr<QuicIncoming> in_;  // refuses an unanswered attempt when dropped
};

class NetEndpoint final : public EndpointBackend {
 public:
  NetEndpoint(std::unique_ptr<QuicEndpoint> q, AddressLookup lookup)
      : q_(std::move(q)), core_(detail::Access::core(*q_)), lookup_(std::move(lookup)) {}

  ~NetEndpoint() override { q_->begin_close(0, {}); }  // the QuicEndpoint stops what still runs

  RemoteId id() const override { return q_->id(); }

  std::expected<std::shared_ptr<ConnectionBackend>, ConnectError> connect(
      const RemoteId& remote, std::vector<Bytes> alpns, const TransportSettings* transport) override {
    const auto to = lookup_ ? lookup_(remote) : std::nullopt;
    if (!to) return std::unexpected(ConnectError(ConnectError::InvalidRemoteAddress));
    auto c = q_->connect(*to, remote, std::move(alpns), transport);
    if (!c) return std::unexpected(std::move(c.error()));
    return std::make_shared<NetConnection>(core_, detail::Access::state(**c));
  }

  std::expected<std::shared_ptr<ConnectionBackend>, ConnectError> connect_to_server(
      const SocketAddr& to, const std::string& server_name, std::vector<Bytes> alpns,
      const pemu_base::CaTlsConfig& trust, const TransportSettings* transport) override {
    auto c = q_->connect_to_server(to, server_name, std::move(alpns), trust, transport);
    if (!c) return std::unexpected(std::move(c.error()));
    return std::make_shared<NetConnection>(core_, detail::Access::state(**c));
  }

  asio::awaitable<std::unique_ptr<IncomingBackend>> accept() override {
    auto in = co_await q_->accept();
    if (!in) co_return nullptr;
    co_return std::make_unique<NetIncoming>(core_, std::move(in));
  }

  void set_alpns(std::vector<Bytes> alpns) override {
    std::lock_guard g(core_->mu);
    core_->config.alpns = std::move(alpns);
  }

  void close(VarInt code, std::span<const std::uint8_t> reason) override { q_->begin_close(code, reason); }

  asio::awaitable<void> wait_idle() override {
    EndpointCore& ep = *core_;
    for (;;) {
      {
        std::lock_guard g(ep.mu);
        if (ep.open == 0 && (!ep.closed || ep.drivers == 0)) break;
      }
      co_await ep.idle_waiters.park(ep.mu, [&] { return ep.open == 0 && (!ep.closed || ep.drivers == 0); });
    }
    bool closed;
    {
      std::lock_guard g(ep.mu);
      closed = ep.closed;
    }
    if (closed) co_await q_->wait_closed();
  }

  std::size_t open_connections() const override {
    std::lock_guard g(core_->mu);
    return core_->open;
  }

  void abort() override { q_->abort(); }

 private:
  std::unique_ptr<QuicEndpoint> q_;
  std::shared_ptr<EndpointCore> core_;
  AddressLookup lookup_;
};

}  // namespace

std::expected<Endpoint, StartError> bind_endpoint(base::async::RuntimeHandle rt, std::unique_ptr<DatagramSocket> socket,
                                                  EndpointConfig config, AddressLookup lookup) {
  auto q = QuicEndpoint::start(rt, std::move(socket), std::move(config));
  if (!q) return std::unexpected(std::move(q.error()));
  return Endpoint(std::make_shared<NetEndpoint>(std::move(*q), std::move(lookup)));
}

}  // namespace pemu::quic::net
