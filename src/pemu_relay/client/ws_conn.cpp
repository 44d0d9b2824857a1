// The WebSocket connection: frames to messages on the reading side, a send queue flushed under a two-party write
// lock on the other.
#include "pemu_relay/client/ws_conn.hpp"

#include <cstring>
#include <mutex>

#include "base/async/semaphore.hpp"
#include "base/async/sync_mutex.hpp"

namespace pemu::relay::client::ws {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

struct WsConnection::State {
  std::unique_ptr<ByteStream> stream;
  Role role;
  WsConfig config;

  // The reading side's own.
  // Received bytes are rbuf[rpos, rlen); the rest of rbuf is room for the next read, kept between reads so that
  // a read neither allocates nor clears memory.
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0;
  std::size_t rlen = 0;
  std::optional<Opcode> frag_kind;  // a fragmented data message in progress
  std::vector<std::uint8_t> frag;
  bool read_ended = false;

  // Shared by both sides: the send queue. `mu` is held only to queue or take bytes.
  mutable base::async::SyncMutex mu;
  std::vector<std::uint8_t> sbuf;
  // The bytes a drain is writing, swapped with sbuf so that both keep their capacity (the write lock holder's).
  std::vector<std::uint8_t> swriting;
  bool close_queued = false;
  MaskSource masks;  // the client's masking keys (guarded by mu, like the queue)
  // The two-party write lock: one flush (by the sending side, or by the reading side for a pong or a close it
  // owes) writes to the stream at a time, so queued frames go out whole and in order.
  base::async::Semaphore write_sem{1};
  bool write_shut = false;  // set under write_sem and mu

  State(std::unique_ptr<ByteStream> s, Role r, WsConfig c, std::vector<std::uint8_t> already)
      : stream(std::move(s)), role(r), config(c), rbuf(std::move(already)) {
    rlen = rbuf.size();
  }

  void queue_control(Opcode op, std::span<const std::uint8_t> payload) {
    std::lock_guard l(mu);
    if (close_queued) return;
    encode_frame_as(sbuf, role, op, true, payload, masks);
    if (op == Opcode::Close) close_queued = true;
  }

  bool writing = false;  // a holder of write_sem is taking and writing sbuf (guarded by mu)

  // Writes the queue until it is empty, then gives the write lock back. The last look at the queue and the
  // release happen under `mu`: bytes queued meanwhile are either written here or find the lock free.
  // requires: `permit` holds write_sem.
  asio::awaitable<std::expected<void, WsError>> drain(base::async::SemaphorePermit& permit) {
    for (;;) {
      std::vector<std::uint8_t>& pending = swriting;
      pending.clear();
      {
        std::lock_guard l(mu);
        pending.swap(sbuf);
        if (pending.empty() || write_shut) {
          const bool dropped = !pending.empty();
          writing = false;
          permit.release();
          if (dropped) co_return std::unexpected(WsError(WsError::Closed));
          break;
        }
        writing = true;
      }
      auto w = co_await stream->write_all(pending);
      pending.clear();
      if (!w) {
        std::lock_guard l(mu);
        writing = false;
        permit.release();
        co_return std::unexpected(WsError(WsError::Io, base::AnyError(w.error())));
      }
    }
    co_return std::expected<void, WsError>{};
  }

  asio::awaitable<std::expected<void, WsError>> flush() {
    auto permit = co_await write_sem.acquire();
    co_return co_await drain(permit);
  }

  // The reading side's flush: never waits for a writer at work (it may be blocked until this side reads on);
  // that writer takes what is queued with its own bytes.
  asio::awaitable<std::expected<void, WsError>> flush_owed() {
    std::optional<base::async::SemaphorePermit> permit;
    {
      std::lock_guard l(mu);
      if (writing || sbuf.empty()) co_return std::expected<void, WsError>{};
      permit = write_sem.try_acquire();
      if (!permit) co_return std::expected<void, WsError>{};  // just taken: its holder has yet to look
    }
    co_return co_await drain(*permit);
  }

  // A failure of the peer's: the close that says why is queued and flushed (as far as the stream still takes
  // it), and nothing more is read.
  asio::awaitable<WsError> fail(const WsError& e, std::uint16_t code) {
    read_ended = true;
    auto payload = close_payload(code, {});
    queue_control(Opcode::Close, payload);
    auto flushed = co_await flush_owed();
    (void)flushed;
    co_return e;
  }
};

WsConnection::WsConnection(std::unique_ptr<ByteStream> stream, Role role, WsConfig config,
                           std::vector<std::uint8_t> already_read)
    : s_(std::make_unique<State>(std::move(stream), role, config, std::move(already_read))) {}

WsConnection::~WsConnection() = default;

Role WsConnection::role() const { return s_->role; }
ByteStream& WsConnection::stream() { return *s_->stream; }

bool WsConnection::flush_pending() const {
  std::lock_guard l(s_->mu);
  return !s_->sbuf.empty();
}

asio::awaitable<std::expected<std::optional<Message>, WsError>> WsConnection::read_message() {
  State& s = *s_;
  for (;;) {
    if (s.read_ended) co_return std::nullopt;
    const std::size_t budget = s.config.max_message - std::min(s.config.max_message, s.frag.size());
    auto decoded = decode_frame(std::span(s.rbuf).subspan(s.rpos, s.rlen - s.rpos), s.role, budget);
    if (!decoded) {
      const std::uint16_t code =
          decoded.error() == WsError::MessageTooLarge ? kCloseMessageTooBig : kCloseProtocolError;
      const WsError cause = decoded.error();
      WsError e = co_await s.fail(cause, code);
      co_return std::unexpected(std::move(e));
    }
    if (!*decoded) {
      // Need more bytes: drop what was used, then read.
      if (s.rpos > 0) {
        std::memmove(s.rbuf.data(), s.rbuf.data() + s.rpos, s.rlen - s.rpos);
        s.rlen -= s.rpos;
        s.rpos = 0;
      }
      if (s.rbuf.size() < s.rlen + kReadChunk) s.rbuf.resize(s.rlen + kReadChunk);
      auto n = co_await s.stream->read_some(std::span(s.rbuf).subspan(s.rlen));
      if (n) s.rlen += *n;
      if (!n) {
        s.read_ended = true;
        co_return std::unexpected(WsError(WsError::Io, base::AnyError(n.error())));
      }
      if (*n == 0) {
        s.read_ended = true;
        co_return std::nullopt;
      }
      continue;
    }
    DecodedFrame f = std::move(**decoded);
    s.rpos += f.consumed;
    switch (f.header.opcode) {
      case Opcode::Ping: {
        s.queue_control(Opcode::Pong, f.payload);
        co_return Message{Opcode::Ping, std::move(f.payload), std::nullopt};
      }
      case Opcode::Pong: co_return Message{Opcode::Pong, std::move(f.payload), std::nullopt};
      case Opcode::Close: {
        auto c = parse_close_payload(f.payload);
        if (!c) {
          const WsError cause = c.error();
          WsError e = co_await s.fail(cause, kCloseProtocolError);
          co_return std::unexpected(std::move(e));
        }
        s.read_ended = true;
        // The answer repeats the code (RFC 6455 section 5.5.1).
        std::vector<std::uint8_t> echo;
        if (c->code) echo = close_payload(*c->code, {});
        s.queue_control(Opcode::Close, echo);
        co_return Message{Opcode::Close, std::move(f.payload), c->code};
      }
      case Opcode::Text:
      case Opcode::Binary: {
        if (s.frag_kind) {
          const WsError cause = WsError::protocol("data frame inside a fragmented message");
          WsError e = co_await s.fail(cause, kCloseProtocolError);
          co_return std::unexpected(std::move(e));
        }
        if (f.header.fin) co_return Message{f.header.opcode, std::move(f.payload), std::nullopt};
        s.frag_kind = f.header.opcode;
        s.frag = std::move(f.payload);
        continue;
      }
      case Opcode::Continuation: {
        if (!s.frag_kind) {
          const WsError cause = WsError::protocol("continuation without a message");
          WsError e = co_await s.fail(cause, kCloseProtocolError);
          co_return std::unexpected(std::move(e));
        }
        s.frag.insert(s.frag.end(), f.payload.begin(), f.payload.end());
        if (!f.header.fin) continue;
        Message m{*s.frag_kind, std::move(s.frag), std::nullopt};
        s.frag_kind.reset();
        s.frag.clear();
        co_return m;
      }
    }
  }
}

std::expected<void, WsError> WsConnection::queue(Opcode kind, std::span<const std::uint8_t> payload) {
  State& s = *s_;
  std::lock_guard l(s.mu);
  if (s.close_queued) return std::unexpected(WsError(WsError::Closed));
  if (is_control(kind)) {
    if (payload.size() > kMaxControlPayload) return std::unexpected(WsError::protocol("control frame above 125 bytes"));
    encode_frame_as(s.sbuf, s.role, kind, true, payload, s.masks);
    if (kind == Opcode::Close) s.close_queued = true;
    return {};
  }
  if (kind != Opcode::Text && kind != Opcode::Binary) return std::unexpected(WsError::protocol("not a message type"));
  const std::size_t max = std::max<std::size_t>(1, s.config.max_send_frame);
  std::size_t off = 0;
  Opcode op = kind;
  do {
    const std::size_t n = std::min(max, payload.size() - off);
    const bool fin = off + n == payload.size();
    encode_frame_as(s.sbuf, s.role, op, fin, payload.subspan(off, n), s.masks);
    off += n;
    op = Opcode::Continuation;
  } while (off < payload.size());
  return {};
}

asio::awaitable<std::expected<void, WsError>> WsConnection::flush() { co_return co_await s_->flush(); }

asio::awaitable<std::expected<void, WsError>> WsConnection::flush_owed() { co_return co_await s_->flush_owed(); }

asio::awaitable<std::expected<void, WsError>> WsConnection::close(std::uint16_t code, std::string_view reason) {
  State& s = *s_;
  auto payload = close_payload(code, reason);
  s.queue_control(Opcode::Close, payload);
  auto f = co_await s.flush();
  if (!f) co_return f;
  auto permit = co_await s.write_sem.acquire();
  {
    std::lock_guard l(s.mu);
    if (s.write_shut) co_return std::expected<void, WsError>{};
    s.write_shut = true;
  }
  auto shut = co_await s.stream->shutdown();
  if (!shut) co_return std::unexpected(WsError(WsError::Io, base::AnyError(shut.error())));
  co_return std::expected<void, WsError>{};
}

}  // namespace pemu::relay::client::ws
