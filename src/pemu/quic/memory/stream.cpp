// The two halves of an in-process stream: writes wait for flow-control credit, reads hand it back.
#include "pemu/quic/memory/state.hpp"

#include <algorithm>
#include <cstring>

namespace pemu::quic::memory::detail {

namespace {

// Pops the front chunk, read to its end: a buffer of its own goes back to the writer's spares while they are few;
// the rest goes to the caller (to be freed where the caller chooses). requires: l.mu is held.
Chunk pop_read_chunk(Pipe& p) {
  Chunk done = std::move(p.chunks.front());
  p.chunks.pop_front();
  p.front_offset = 0;
  if (!done.owner && p.spare.size() < kSpareChunks) {
    done.data.clear();
    p.spare.push_back(std::move(done.data));
  }
  return done;
}

// Copies into `buf` the rest of the front chunk and as many of the arrived chunks after it as `buf` has room for
// (so that a reader with a large buffer takes many small writes at once), pops the chunks read and gives their
// credit back; the count copied. The copy is made without the lock: the chunks read stay put while `reading` is
// set, as only this reader pops chunks and a deque keeps its elements in place when the writer appends.
// requires: `g` holds l.mu, the front chunk has arrived, `buf` is not empty. Returns with the lock released.
std::size_t copy_arrived(std::unique_lock<std::mutex>& g, Link& l, Pipe& p, int reader, std::span<std::uint8_t> buf) {
  struct Piece {
    const std::uint8_t* src;
    std::size_t n;
  };
  Piece pieces[kReadChunks];
  std::size_t count = 0;
  std::size_t n = 0;
  std::size_t offset = p.front_offset;
  for (const Chunk& c : p.chunks) {
    if (n == buf.size() || count == kReadChunks || !l.arrived(c.ready_at)) break;
    const std::span<const std::uint8_t> b = c.bytes();
    const std::size_t take = std::min(buf.size() - n, b.size() - offset);
    pieces[count++] = Piece{b.data() + offset, take};
    n += take;
    offset = 0;
  }
  p.reading = true;
  g.unlock();
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(buf.data() + at, pieces[i].src, pieces[i].n);
    at += pieces[i].n;
  }
  Chunk done[kReadChunks];  // freed outside the lock
  g.lock();
  p.reading = false;
  for (std::size_t i = 0; i < count; ++i) {
    p.front_offset += pieces[i].n;
    if (p.front_offset < p.chunks.front().bytes().size()) break;  // only the last piece ends inside its chunk
    done[i] = pop_read_chunk(p);
  }
  if (!l.sides[reader].error) give_credit(l, p, reader, n);
  g.unlock();
  return n;
}

// Takes up to `max` of the front chunk's unread bytes: the chunk's own buffer when all of it is taken, else a
// copy of the part; pops the chunk once it is read to its end and gives the credit back.
// requires: l.mu is held, the front chunk has arrived, max > 0.
Bytes take_arrived(Link& l, Pipe& p, int reader, std::size_t max) {
  Chunk& c = p.chunks.front();
  const std::span<const std::uint8_t> unread = c.bytes().subspan(p.front_offset);
  const std::size_t n = std::min(max, unread.size());
  Bytes out;
  if (!c.owner && p.front_offset == 0 && n == unread.size()) {
    out = std::move(c.data);
    p.chunks.pop_front();
  } else {
    out.assign(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(n));
    p.front_offset += n;
    if (n == unread.size()) (void)pop_read_chunk(p);
  }
  if (!l.sides[reader].error) give_credit(l, p, reader, n);
  return out;
}

// As take_arrived, without a copy: a part of the buffer the chunk lies in. A copied chunk's buffer becomes
// shared, so that taking part of it copies nothing either. requires: as take_arrived.
SharedBytes take_arrived_shared(Link& l, Pipe& p, int reader, std::size_t max) {
  Chunk& c = p.chunks.front();
  if (!c.owner) {
    c.owner = std::make_shared<const Bytes>(std::move(c.data));
    c.held = *c.owner;
  }
  const std::span<const std::uint8_t> unread = c.held.subspan(p.front_offset);
  const std::size_t n = std::min(max, unread.size());
  SharedBytes out{c.owner, unread.first(n)};
  p.front_offset += n;
  if (n == unread.size()) (void)pop_read_chunk(p);
  if (!l.sides[reader].error) give_credit(l, p, reader, n);
  return out;
}

class SendImpl final : public SendStreamBackend {
 public:
  SendImpl(std::shared_ptr<Link> l, std::shared_ptr<StreamState> st, int side)
      : l_(std::move(l)), st_(std::move(st)), side_(side) {}

  ~SendImpl() override {
    std::lock_guard g(l_->mu);
    Pipe& p = st_->sending(side_);
    if (!p.finished && !p.reset_code && !l_->closed()) mark_finished(p);
  }

  StreamId id() const override { return st_->id; }

  asio::awaitable<std::expected<std::size_t, WriteError>> write(std::span<const std::uint8_t> data) override {
    Bytes buf;
    auto reserved = co_await reserve(data.size(), &buf);
    if (!reserved || *reserved == 0) co_return reserved;
    const std::size_t n = *reserved;
    Chunk c;
    c.data = std::move(buf);
    c.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    deliver(std::span(&c, 1), n);
    co_return n;
  }

  // Each piece becomes a chunk holding the writer's buffer.
  asio::awaitable<std::expected<std::size_t, WriteError>> write_pieces(std::span<const SharedBytes> pieces) override {
    std::size_t total = 0;
    for (const SharedBytes& p : pieces) total += p.data.size();
    auto reserved = co_await reserve(total, nullptr);
    if (!reserved || *reserved == 0) co_return reserved;
    const std::size_t n = *reserved;
    std::vector<Chunk> chunks;
    for (std::size_t at = 0, i = 0; at < n; ++i) {
      const std::size_t take = std::min(pieces[i].data.size(), n - at);
      if (take == 0) continue;
      Chunk& c = chunks.emplace_back();
      c.owner = pieces[i].owner;
      c.held = pieces[i].data.first(take);
      at += take;
    }
    deliver(chunks, n);
    co_return n;
  }

  std::expected<void, ClosedStream> finish() override {
    std::lock_guard g(l_->mu);
    Pipe& p = st_->sending(side_);
    if (p.finished || p.reset_code) return std::unexpected(ClosedStream());
    mark_finished(p);
    return {};
  }

  std::expected<void, ClosedStream> reset(VarInt code) override {
    std::lock_guard g(l_->mu);
    Pipe& p = st_->sending(side_);
    if (p.finished || p.reset_code) return std::unexpected(ClosedStream());
    p.reset_code = code;
    p.reset_at = l_->net->ready_at();
    announce(*l_, *st_, p.reset_at);
    p.readers.wake_one();
    p.stop_watchers.wake_all();
    return {};
  }

  asio::awaitable<std::expected<std::optional<VarInt>, StoppedError>> stopped() override {
    using Result = std::expected<std::optional<VarInt>, StoppedError>;
    Link& l = *l_;
    Pipe& p = st_->sending(side_);
    SideState& me = l.sides[side_];
    for (;;) {
      std::optional<TimePoint> sleep;
      {
        std::lock_guard g(l.mu);
        if (p.stop_code) co_return Result(*p.stop_code);
        if (p.reset_code) co_return Result(std::nullopt);
        // Everything written is in the peer's buffer once the finish is: the peer has it all.
        if (p.finished && l.arrived(p.fin_at)) co_return Result(std::nullopt);
        if (me.error) co_return std::unexpected(StoppedError::connection_lost(*me.error));
        if (p.finished) sleep = p.fin_at;
      }
      if (sleep) {
        co_await l.net->clock->sleep_until(*sleep);
      } else {
        auto ready = [&] { return p.stop_code || p.reset_code || p.finished || me.error; };
        co_await p.stop_watchers.park(l.mu, ready);
      }
    }
  }

 private:
  // Waits for credit and takes up to `want` bytes of it, the pipe marked as having a chunk in flight; their count
  // (0 at once for none wanted, on a stream that can still be written). A spare buffer of the reader's goes to
  // `*spare` when one is asked for.
  asio::awaitable<std::expected<std::size_t, WriteError>> reserve(std::size_t want, Bytes* spare) {
    Link& l = *l_;
    Pipe& p = st_->sending(side_);
    SideState& me = l.sides[side_];
    for (;;) {
      bool stream_full;
      {
        std::lock_guard g(l.mu);
        if (me.error) co_return std::unexpected(WriteError::connection_lost(*me.error));
        if (p.stop_code) co_return std::unexpected(WriteError::stopped(*p.stop_code));
        if (p.finished || p.reset_code) co_return std::unexpected(WriteError(WriteError::ClosedStream));
        if (want == 0) co_return std::size_t{0};
        std::uint64_t stream_room = p.max_data - p.sent;
        std::uint64_t conn_room = me.conn_max - me.conn_sent;
        if (stream_room > 0 && conn_room > 0) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({want, stream_room, conn_room}));
          p.sent += n;
          me.conn_sent += n;
          p.in_flight = true;
          if (spare && !p.spare.empty()) {
            *spare = std::move(p.spare.back());
            p.spare.pop_back();
          }
          co_return n;
        }
        stream_full = stream_room == 0;
      }
      auto ready = [&] {
        return me.error || p.stop_code || (p.max_data > p.sent && me.conn_max > me.conn_sent);
      };
      co_await (stream_full ? p.writers : me.credit_waiters).park(l.mu, ready);
    }
  }

  // Hands the chunks made of `n` reserved bytes to the reader (or drops them if it stopped meanwhile). The chunks
  // are made without the lock; nobody else writes this pipe.
  void deliver(std::span<Chunk> chunks, std::size_t n) {
    Link& l = *l_;
    Pipe& p = st_->sending(side_);
    SideState& me = l.sides[side_];
    const TimePoint ready_at = l.net->ready_at();
    std::lock_guard g(l.mu);
    p.in_flight = false;
    if (me.error) {
      // Lost with the connection; credit no longer matters.
    } else if (p.stop_code) {
      give_credit(l, p, 1 - side_, n);  // the reader stopped meanwhile: dropped on arrival
    } else {
      announce(l, *st_, ready_at);
      l.net->stream_bytes.fetch_add(n, std::memory_order_relaxed);
      for (Chunk& c : chunks) {
        c.ready_at = ready_at;
        p.chunks.push_back(std::move(c));
      }
      p.readers.wake_one();
    }
  }

  // requires: l_->mu held.
  void mark_finished(Pipe& p) {
    p.finished = true;
    p.fin_at = l_->net->ready_at();
    announce(*l_, *st_, p.fin_at);
    p.readers.wake_one();
    p.stop_watchers.wake_all();
  }

  std::shared_ptr<Link> l_;
  std::shared_ptr<StreamState> st_;
  int side_;
};

class RecvImpl final : public RecvStreamBackend {
 public:
  RecvImpl(std::shared_ptr<Link> l, std::shared_ptr<StreamState> st, int side)
      : l_(std::move(l)), st_(std::move(st)), side_(side) {}

  ~RecvImpl() override {
    std::lock_guard g(l_->mu);
    Pipe& p = st_->receiving(side_);
    if (!p.reader_done) stop_locked(p, 0);
  }

  StreamId id() const override { return st_->id; }

  asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read(std::span<std::uint8_t> buf) override {
    return read_arrived(buf, nullptr);
  }

  asio::awaitable<std::expected<std::optional<Bytes>, ReadError>> read_chunk(std::size_t max) override {
    Bytes chunk;
    auto n = co_await read_arrived(std::span<std::uint8_t>(), &chunk, max);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (!*n) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(std::move(chunk));
  }

  asio::awaitable<std::expected<std::optional<SharedBytes>, ReadError>> read_shared_chunk(std::size_t max) override {
    SharedBytes chunk;
    auto n = co_await read_arrived(std::span<std::uint8_t>(), nullptr, max, &chunk);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (!*n) co_return std::optional<SharedBytes>();
    co_return std::optional<SharedBytes>(std::move(chunk));
  }

  bool hands_over_chunks() const override { return true; }

  std::size_t try_read(std::span<std::uint8_t> buf) override {
    std::unique_lock g(l_->mu);
    Pipe& p = st_->receiving(side_);
    if (!at_hand(p)) return 0;
    return copy_arrived(g, *l_, p, side_, buf);
  }

  std::optional<Bytes> try_read_chunk(std::size_t max) override {
    std::lock_guard g(l_->mu);
    Pipe& p = st_->receiving(side_);
    if (!at_hand(p)) return std::nullopt;
    return take_arrived(*l_, p, side_, max);
  }

  std::optional<SharedBytes> try_read_shared_chunk(std::size_t max) override {
    std::lock_guard g(l_->mu);
    Pipe& p = st_->receiving(side_);
    if (!at_hand(p)) return std::nullopt;
    return take_arrived_shared(*l_, p, side_, max);
  }

  std::expected<void, ClosedStream> stop(VarInt code) override {
    std::lock_guard g(l_->mu);
    Pipe& p = st_->receiving(side_);
    if (p.reader_done) return std::unexpected(ClosedStream());
    stop_locked(p, code);
    return {};
  }

 private:
  // The next arrived bytes: copied into `buf`, or with `chunk` or `shared` given, up to `max` of them moved
  // there; their count either way.
  asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read_arrived(std::span<std::uint8_t> buf,
                                                                                      Bytes* chunk,
                                                                                      std::size_t max = 0,
                                                                                      SharedBytes* shared = nullptr) {
    using Result = std::expected<std::optional<std::size_t>, ReadError>;
    Link& l = *l_;
    Pipe& p = st_->receiving(side_);
    SideState& me = l.sides[side_];
    for (;;) {
      std::optional<TimePoint> sleep;
      {
        std::unique_lock g(l.mu);
        if (p.stop_code) co_return std::unexpected(ReadError(ReadError::ClosedStream));
        if (p.end_read) co_return Result(std::nullopt);
        // What reached this side before the connection closed is still read, in order: a reset, else the data
        // and then the finish. Only then does the reader see the close; frames the close overtook never come.
        const bool lost = me.error.has_value();
        if (p.reset_code) {
          // A reset drops what was not read yet.
          if (l.arrived(p.reset_at)) {
            if (!p.reader_done) {
              drop_unread(l, p, side_);
              p.reader_done = true;
              retire_if_done(l, *st_);
            }
            co_return std::unexpected(ReadError::reset(*p.reset_code));
          }
          if (!lost) sleep = p.reset_at;
        }
        if (!p.reset_code || lost) {
          if (!p.chunks.empty()) {
            const Chunk& c = p.chunks.front();
            if (l.arrived(c.ready_at)) {
              if (chunk) {
                *chunk = take_arrived(l, p, side_, max);
                co_return Result(chunk->size());
              }
              if (shared) {
                *shared = take_arrived_shared(l, p, side_, max);
                co_return Result(shared->data.size());
              }
              if (buf.empty()) co_return Result(std::size_t{0});
              co_return Result(copy_arrived(g, l, p, side_, buf));
            }
            if (!lost) sleep = c.ready_at;
          } else if (p.finished) {
            if (l.arrived(p.fin_at)) {
              p.end_read = true;
              p.reader_done = true;
              retire_if_done(l, *st_);
              co_return Result(std::nullopt);
            }
            if (!lost) sleep = p.fin_at;
          }
        }
        if (lost) co_return std::unexpected(ReadError::connection_lost(*me.error));
      }
      if (sleep) {
        co_await l.net->clock->sleep_until(*sleep);
      } else {
        auto ready = [&] { return me.error || p.reset_code || !p.chunks.empty() || p.finished; };
        co_await p.readers.park(l.mu, ready);
      }
    }
  }

  // Whether read_arrived would take the front chunk at once: it has arrived, and no stop, end or reset comes
  // first (a reset on its way drops it). requires: l_->mu held.
  bool at_hand(const Pipe& p) const {
    return !p.stop_code && !p.end_read && !p.reset_code && !p.chunks.empty() && l_->arrived(p.chunks.front().ready_at);
  }

  // requires: l_->mu held, the reader not done.
  void stop_locked(Pipe& p, VarInt code) {
    Link& l = *l_;
    p.stop_code = code;
    p.reader_done = true;
    drop_unread(l, p, side_);
    // A stop of the receiving half of a stream we opened is the peer's first news of it.
    announce(l, *st_, l.net->ready_at());
    p.writers.wake_all();
    p.stop_watchers.wake_all();
    l.sides[1 - side_].credit_waiters.wake_all();
    retire_if_done(l, *st_);
  }

  std::shared_ptr<Link> l_;
  std::shared_ptr<StreamState> st_;
  int side_;
};

}  // namespace

TimePoint NetworkState::ready_at() const {
  auto d = Duration(delay.load(std::memory_order_relaxed));
  return d == Duration::zero() ? kAtOnce : clock->now() + d;
}

std::unique_ptr<SendStreamBackend> make_send(std::shared_ptr<Link> l, std::shared_ptr<StreamState> st, int side) {
  return std::make_unique<SendImpl>(std::move(l), std::move(st), side);
}

std::unique_ptr<RecvStreamBackend> make_recv(std::shared_ptr<Link> l, std::shared_ptr<StreamState> st, int side) {
  return std::make_unique<RecvImpl>(std::move(l), std::move(st), side);
}

}  // namespace pemu::quic::memory::detail
