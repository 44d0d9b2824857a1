// One side of an in-process connection: handshake, opening and accepting streams in id order, closing.
#include "pemu/quic/memory/state.hpp"

#include <algorithm>

namespace pemu::quic::memory::detail {

// Keeps the shared state of a link whose side 0 is the dialler and side 1 the acceptor. open()
// registers a stream, announce() makes it known to the peer's accept(), and retire_if_done()
// removes it and gives its opener a new slot; reading returns credit to the writer through
// give_credit(). close_link() stores an error for both sides and wakes the waiters. The stream and
// credit helpers take no lock themselves, so l.mu must be held around them, while close_link()
// takes it and must be called without it.
void give_credit(Link& l, Pipe& p, int reader, std::uint64_t n) {
  if (n == 0) return;
  const EndpointConfig& cfg = l.config[reader];
  p.consumed += n;
  SideState& r = l.sides[reader];
  SideState& w = l.sides[1 - reader];
  r.conn_consumed += n;
  // As a QUIC receiver sends its window updates: the credit goes out once a quarter of the window was read, or
  // when the stream's reader read everything sent on it, so that a writer waiting on a full window is woken once
  // per batch of credit and not after every read. A reader that caught up always hands its credit back, for the
  // stream and the connection: nobody waits for credit that only more reading of a drained stream would free.
  const bool drained = p.consumed == p.sent;
  // With a window of 1024 and max_data still 1024, having consumed 256 gives 1280, a gain of 256,
  // which is just a quarter, so the credit goes out. At 255 it is held back unless the stream is
  // drained.
  const std::uint64_t stream_max = p.consumed + cfg.stream_receive_window;
  if (stream_max - p.max_data >= cfg.stream_receive_window / 4 || drained) {
    p.max_data = stream_max;
    p.writers.wake_one();
  }
  const std::uint64_t conn_max = r.conn_consumed + cfg.receive_window;
  if (conn_max - w.conn_max >= cfg.receive_window / 4 || drained || r.conn_consumed == w.conn_sent) {
    w.conn_max = conn_max;
    // This limit is shared by the side's streams, so all waiters recheck it; the stream's own
    // limit above wakes one writer.
    w.credit_waiters.wake_all();
  }
}

// Throws away what the reader will not read and hands it back as credit, since those bytes still
// fill the connection's window. Chunks of 100 and 50 bytes with 20 already read give 130. The
// offset must be 0 when there are no chunks, or the unsigned subtraction would wrap.
void drop_unread(Link& l, Pipe& p, int reader) {
  std::uint64_t unread = 0;
  for (const Chunk& c : p.chunks) unread += c.bytes().size();
  unread -= p.front_offset;
  p.chunks.clear();
  p.front_offset = 0;
  give_credit(l, p, reader, unread);
}

// Makes a stream and the lower ones of its kind from the same opener known to the peer, as QUIC
// does. If `known` is 1 and stream 3 sends first, streams 1, 2 and 3 get the same arrival time and
// `known` ends at 4. Later calls for these streams return at once.
void announce(Link& l, StreamState& st, TimePoint at) {
  if (st.announced) return;
  SideState& peer = l.sides[1 - st.opener];
  // A reference, so the loop advances the peer's own counter, which accept() compares with its
  // accepted count.
  std::uint64_t& known = peer.announced[st.kind];
  // Every stream from `known` to `st` is open and unknown to the peer, so none has been retired.
  for (; known <= st.index; ++known) {
    StreamState& s = *l.streams.at(stream_id(known, st.kind, st.opener));
    s.announced = true;
    s.visible_at = at;
  }
  peer.accept_waiters[st.kind].wake_all();
}

// Removes a stream once its readers are done: one direction for a unidirectional stream, both for
// a bidirectional one. The caller must hold its own shared pointer, because `st` is still read
// after the map has let go of it.
void retire_if_done(Link& l, StreamState& st) {
  if (!st.out.reader_done) return;
  if (st.kind == kBidi && !st.in.reader_done) return;
  // A stream that is already gone leaves here, so it raises the opener's limit no more than once.
  if (l.streams.erase(st.id) == 0) return;
  SideState& opener = l.sides[st.opener];
  // The limit counts streams over the connection's whole life. With a limit of 4 and 4 opened, one
  // retirement makes it 5 and index 4 may be opened.
  ++opener.open_limit[st.kind];
  opener.open_waiters[st.kind].wake_one();
}

namespace {

void wake_pipe(Pipe& p) {
  p.readers.wake_all();
  p.writers.wake_all();
  p.stop_watchers.wake_all();
}

}  // namespace

// Ends the link for both sides; the first close wins and later ones leave its errors in place.
// Errors are set and waiters woken in one locked section, so a woken task finds its error when it
// rechecks.
void close_link(Link& l, ConnectionError dialler, ConnectionError acceptor) {
  // Endpoints to update once l.mu is released, so that the link's lock and an endpoint's lock are
  // not held together here.
  std::shared_ptr<EndpointState> uncount[2];
  {
    std::lock_guard g(l.mu);
    if (l.closed()) return;
    l.closed_at = l.net->clock->now();
    l.sides[0].error = std::move(dialler);
    l.sides[1].error = std::move(acceptor);
    l.handshake_waiters.wake_all();
    for (int s = 0; s < 2; ++s) {
      SideState& side = l.sides[s];
      for (int k = 0; k < 2; ++k) {
        side.open_waiters[k].wake_all();
        side.accept_waiters[k].wake_all();
      }
      side.credit_waiters.wake_all();
      side.closed_waiters.wake_all();
      if (side.counted) {
        // Cleared under the lock, so a side is taken off its endpoint's count once. A side that
        // was not counted yet is left to IncomingImpl::accept().
        side.counted = false;
        uncount[s] = l.eps[s].lock();
      }
    }
    for (auto& [id, st] : l.streams) {
      wake_pipe(st->out);
      wake_pipe(st->in);
    }
  }
  for (auto& ep : uncount) {
    if (!ep) continue;
    std::lock_guard g(ep->mu);
    if (--ep->open == 0) ep->idle_waiters.wake_all();
  }
}

namespace {

// One side's view of the link: side_ indexes its own state and 1 - side_ the peer's. Waiting
// methods check under l.mu, park with a predicate and then loop, because another task may have
// taken the slot or stream first.
class ConnectionImpl final : public ConnectionBackend {
 public:
  ConnectionImpl(std::shared_ptr<Link> l, int side) : l_(std::move(l)), side_(side) {}

  std::uint64_t stable_id() const override { return l_->stable_ids[side_]; }
  RemoteId remote_id() const override { return l_->ids[1 - side_]; }
  Side side() const override { return side_ == 0 ? Side::Dialler : Side::Acceptor; }
  Bytes alpn() const override {
    std::lock_guard g(l_->mu);
    return l_->alpn;
  }

  asio::awaitable<std::expected<Bytes, ConnectionError>> handshake_alpn() override {
    auto done = co_await handshake();
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return alpn();
  }

  asio::awaitable<std::expected<void, ConnectionError>> handshake() override {
    Link& l = *l_;
    SideState& me = l.sides[side_];
    for (;;) {
      {
        std::lock_guard g(l.mu);
        // Tested before the error, so a connection that finished its handshake and was closed
        // later still reports success here.
        if (l.handshake_done) co_return std::expected<void, ConnectionError>{};
        if (me.error) co_return std::unexpected(*me.error);
      }
      auto ready = [&] { return l.handshake_done || me.error.has_value(); };
      co_await l.handshake_waiters.park(l.mu, ready);
    }
  }

  asio::awaitable<std::expected<BiStreamBackends, ConnectionError>> open_bi() override {
    auto st = co_await open(kBidi);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return BiStreamBackends{make_send(l_, *st, side_), make_recv(l_, *st, side_)};
  }

  asio::awaitable<std::expected<std::unique_ptr<SendStreamBackend>, ConnectionError>> open_uni() override {
    auto st = co_await open(kUni);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return make_send(l_, *st, side_);
  }

  asio::awaitable<std::expected<BiStreamBackends, ConnectionError>> accept_bi() override {
    auto st = co_await accept(kBidi);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return BiStreamBackends{make_send(l_, *st, side_), make_recv(l_, *st, side_)};
  }

  asio::awaitable<std::expected<std::unique_ptr<RecvStreamBackend>, ConnectionError>> accept_uni() override {
    auto st = co_await accept(kUni);
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return make_recv(l_, *st, side_);
  }

  // The closing side sees LocallyClosed and the peer gets the code and reason. close_link() takes
  // the dialler's error first, hence the swap for side 1.
  void close(VarInt code, std::span<const std::uint8_t> reason) override {
    ConnectionError mine(ConnectionError::LocallyClosed);
    ConnectionError theirs = ConnectionError::application_closed(code, reason);
    if (side_ == 0)
      close_link(*l_, std::move(mine), std::move(theirs));
    else
      close_link(*l_, std::move(theirs), std::move(mine));
  }

  std::optional<ConnectionError> close_reason() const override {
    std::lock_guard g(l_->mu);
    return l_->sides[side_].error;
  }

  asio::awaitable<ConnectionError> closed() override {
    Link& l = *l_;
    SideState& me = l.sides[side_];
    for (;;) {
      {
        std::lock_guard g(l.mu);
        if (me.error) co_return *me.error;
      }
      auto ready = [&] { return me.error.has_value(); };
      co_await me.closed_waiters.park(l.mu, ready);
    }
  }

 private:
  // Takes the next index of this kind or waits for the peer to allow one more. Check and increment
  // share one locked section, so two tasks can't get the same id. The peer learns of the stream
  // through announce(), not here.
  asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionError>> open(int kind) {
    Link& l = *l_;
    SideState& me = l.sides[side_];
    for (;;) {
      {
        std::lock_guard g(l.mu);
        if (me.error) co_return std::unexpected(*me.error);
        if (me.opened[kind] < me.open_limit[kind]) {
          std::uint64_t index = me.opened[kind]++;
          auto st = std::make_shared<StreamState>(stream_id(index, kind, side_), side_, kind, index);
          // `out` is read by the peer and gets the peer's window; `in` is read here and gets this
          // side's own.
          st->out.max_data = l.config[1 - side_].stream_receive_window;
          st->in.max_data = l.config[side_].stream_receive_window;
          l.streams.emplace(st->id, st);
          co_return st;
        }
      }
      auto ready = [&] { return me.error || me.opened[kind] < me.open_limit[kind]; };
      co_await me.open_waiters[kind].park(l.mu, ready);
    }
  }

  // Hands out the peer's streams in id order. One that is known but not yet due holds back those
  // behind it.
  asio::awaitable<std::expected<std::shared_ptr<StreamState>, ConnectionError>> accept(int kind) {
    Link& l = *l_;
    SideState& me = l.sides[side_];
    for (;;) {
      std::optional<TimePoint> sleep;
      {
        std::lock_guard g(l.mu);
        if (me.error) co_return std::unexpected(*me.error);
        if (me.accepted[kind] < me.announced[kind]) {
          // An announced stream stays in the map until this side has read or stopped it.
          auto st = l.streams.at(stream_id(me.accepted[kind], kind, 1 - side_));
          TimePoint at = st->visible_at;
          if (at == kAtOnce || l.net->clock->now() >= at) {
            ++me.accepted[kind];
            co_return st;
          }
          sleep = at;
        }
      }
      if (sleep) {
        // Sleeps without the lock and then starts over, since the link may have closed or another
        // task may have taken the stream meanwhile.
        co_await l.net->clock->sleep_until(*sleep);
      } else {
        auto ready = [&] { return me.error || me.accepted[kind] < me.announced[kind]; };
        co_await me.accept_waiters[kind].park(l.mu, ready);
      }
    }
  }

  std::shared_ptr<Link> l_;
  int side_;
};

}  // namespace

std::shared_ptr<ConnectionBackend> make_connection(std::shared_ptr<Link> l, int side) {
  return std::make_shared<ConnectionImpl>(std::move(l), side);
}

}  // namespace pemu::quic::memory::detail
