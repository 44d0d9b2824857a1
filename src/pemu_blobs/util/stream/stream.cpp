// The blob protocol's stream operations over the QUIC adapter's stream halves.
#include "pemu_blobs/util/stream/stream.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "pemu/quic/transport.hpp"
#include "pemu_blobs/api/blobs.hpp"

namespace pemu::blobs::util {

namespace {

using Kind = hashweave::IoErrorKind;

// Reads grow their buffer by at most this much at a time, so that a large limit costs only what arrives.
constexpr size_t kReadStep = 64 * 1024;

IoError with_cause(Kind kind, base::AnyError cause) { return IoError(kind, std::move(cause)); }

// Reads until `len` bytes came or the stream finished; the count read.
asio::awaitable<IoResult<size_t>> fill_growing(quic::RecvStream& s, std::vector<uint8_t>& out, size_t len) {
  while (out.size() < len) {
    // The capacity doubles only once it is full: with bytes arriving steadily, a `len` of 1 MiB
    // asks for 64, 128, 256, 512 and then 1024 KiB.
    if (out.size() == out.capacity()) out.reserve(std::min(len, std::max(kReadStep, out.size() * 2)));
    const size_t old = out.size();
    const size_t room = std::min(out.capacity(), len) - old;
    // Widened so that the read has somewhere to land, then cut back on each outcome: at every
    // return `out` holds only bytes that arrived.
    out.resize(old + room);
    auto n = co_await s.read(std::span(out).subspan(old, room));
    if (!n) {
      out.resize(old);
      co_return std::unexpected(from_quic(n.error()));
    }
    // An empty optional is the stream's finish, which is no error here; callers that need all of
    // `len` compare the count.
    if (!*n) {
      out.resize(old);
      break;
    }
    out.resize(old + **n);
  }
  co_return out.size();
}

}  // namespace

IoError from_quic(const quic::ReadError& e) {
  if (e.kind() == quic::ReadError::ClosedStream) return with_cause(Kind::NotConnected, base::AnyError(e));
  return with_cause(Kind::Other, base::AnyError(e));
}

IoError from_quic(const quic::ReadExactError& e) {
  // The two kinds tell a clean end from a cut one: of 4 bytes wanted, 0 read gives UnexpectedEof
  // and 3 read give InvalidData. expect_eof relies on the difference.
  if (e.kind() == quic::ReadExactError::FinishedEarly) return IoError(e.read == 0 ? Kind::UnexpectedEof : Kind::InvalidData, "");
  // The inner read error becomes the cause itself, so that reset_code finds it by its type.
  if (auto* r = e.read_error()) return from_quic(*r);
  return with_cause(Kind::Other, base::AnyError(e));
}

IoError from_quic(const quic::WriteError& e) {
  if (e.kind() == quic::WriteError::ClosedStream) return with_cause(Kind::NotConnected, base::AnyError(e));
  return with_cause(Kind::Other, base::AnyError(e));
}

IoError from_quic(const quic::ClosedStream& e) { return with_cause(Kind::NotConnected, base::AnyError(e)); }

IoError from_quic(const quic::StoppedError& e) { return with_cause(Kind::Other, base::AnyError(e)); }

// Looks for the QUIC error kept as the cause by from_quic; an error made here without a cause, or
// a read that failed other than by a reset, gives none.
std::optional<quic::VarInt> reset_code(const IoError& e) {
  if (!e.cause()) return std::nullopt;
  auto* r = e.cause()->find<quic::ReadError>();
  if (r && r->kind() == quic::ReadError::Reset) return r->code;
  return std::nullopt;
}

std::optional<quic::VarInt> stop_code(const IoError& e) {
  if (!e.cause()) return std::nullopt;
  auto* w = e.cause()->find<quic::WriteError>();
  if (w && w->kind() == quic::WriteError::Stopped) return w->code;
  return std::nullopt;
}

IoError decode_error(const base::codec::CodecError& e) { return with_cause(Kind::InvalidData, base::AnyError(e)); }

asio::awaitable<IoResult<hashweave::Bytes>> recv_bytes(quic::RecvStream& s, size_t len) {
  std::vector<uint8_t> out;
  auto n = co_await fill_growing(s, out, len);
  if (!n) co_return std::unexpected(n.error());
  co_return hashweave::Bytes::from_vector(std::move(out));
}

asio::awaitable<IoResult<hashweave::Bytes>> recv_bytes_exact(quic::RecvStream& s, size_t len) {
  std::vector<uint8_t> out;
  auto n = co_await fill_growing(s, out, len);
  if (!n) co_return std::unexpected(n.error());
  // fill_growing comes back short only when the stream finished, so a low count can be reported as
  // an early end.
  if (*n < len) co_return std::unexpected(IoError(*n == 0 ? Kind::UnexpectedEof : Kind::InvalidData, ""));
  co_return hashweave::Bytes::from_vector(std::move(out));
}

asio::awaitable<IoResult<void>> recv_exact(quic::RecvStream& s, std::span<uint8_t> buf) {
  // An empty read succeeds without touching the stream, even one that is closed or finished.
  if (buf.empty()) co_return IoResult<void>{};
  auto r = co_await s.read_exact(buf);
  if (!r) co_return std::unexpected(from_quic(r.error()));
  co_return IoResult<void>{};
}

IoResult<void> stop(quic::RecvStream& s, quic::VarInt code) {
  if (!s) return std::unexpected(IoError(Kind::NotConnected, "stream already closed"));
  auto r = s.stop(code);
  if (!r) return std::unexpected(from_quic(r.error()));
  return {};
}

// Tries to read one byte and turns the outcome round: getting the byte is the failure, and the end
// before it is the success. The byte that proves the failure is consumed.
asio::awaitable<IoResult<void>> expect_eof(quic::RecvStream& s) {
  uint8_t b[1];
  auto r = co_await recv_exact(s, b);
  if (r) co_return std::unexpected(IoError(Kind::InvalidData, "unexpected data"));
  if (r.error().kind() == Kind::UnexpectedEof) co_return IoResult<void>{};
  co_return std::unexpected(r.error());
}

asio::awaitable<IoResult<uint64_t>> read_varint_u64(quic::RecvStream& s) {
  uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Shifts 0, 7 and so on to 63 make ten bytes; an eleventh is refused before it is read.
    if (shift > 63) co_return std::unexpected(IoError(Kind::InvalidData, "Varint is too large for u64"));
    uint8_t b[1];
    auto r = co_await recv_exact(s, b);
    if (!r) {
      if (shift == 0 && r.error().kind() == Kind::UnexpectedEof) co_return std::unexpected(IoError(Kind::UnexpectedEof, ""));
      co_return std::unexpected(r.error());
    }
    // Seven bits a byte, lowest group first, the top bit saying that more follow: 0xAC 0x02 gives
    // 44 + (2 << 7) = 300.
    value |= uint64_t{b[0] & 0x7fu} << shift;
    if (!(b[0] & 0x80)) co_return value;
  }
}

asio::awaitable<IoResult<hashweave::Bytes>> read_length_prefixed_bytes(quic::RecvStream& s, size_t max_size) {
  auto size = co_await read_varint_u64(s);
  if (!size) co_return std::unexpected(size.error());
  // Compared as 64 bits, before the cast below, which therefore cannot cut the value.
  if (*size > max_size) co_return std::unexpected(IoError(Kind::InvalidData, "length prefix too large"));
  auto bytes = co_await recv_bytes(s, static_cast<size_t>(*size));
  co_return bytes;
}

asio::awaitable<IoResult<hashweave::Bytes>> read_to_end_bytes(quic::RecvStream& s, size_t max_size) {
  auto r = co_await s.read_to_end(max_size);
  if (!r) {
    if (r.error().kind() == quic::ReadToEndError::TooLong) co_return std::unexpected(IoError(Kind::InvalidData, "unexpected data"));
    // Unwrapped first, so that a reset met while reading to the end still shows its code through
    // reset_code.
    if (auto* read = r.error().read_error()) co_return std::unexpected(from_quic(*read));
    co_return std::unexpected(with_cause(Kind::Other, base::AnyError(r.error())));
  }
  co_return hashweave::Bytes::from_vector(std::move(*r));
}

asio::awaitable<IoResult<void>> send_bytes(quic::SendStream& s, hashweave::Bytes bytes) {
  std::vector<hashweave::Bytes> one{std::move(bytes)};
  auto op = send_all(s, std::move(one));
  co_return co_await std::move(op);
}

asio::awaitable<IoResult<void>> send_all(quic::SendStream& s, std::vector<hashweave::Bytes> pieces) {
  // The stream may keep the bytes by holding their buffers: nobody changes a buffer shared as Bytes.
  std::vector<quic::SharedBytes> shared;
  shared.reserve(pieces.size());
  // Each piece goes over as its owner and its span, without a copy; empty pieces are left out.
  for (const hashweave::Bytes& b : pieces)
    if (!b.empty()) shared.push_back(quic::SharedBytes{b.owner(), b.span()});
  // Checked before the stream is: sending nothing succeeds even when the stream is already closed.
  if (shared.empty()) co_return IoResult<void>{};
  if (!s) co_return std::unexpected(IoError(Kind::NotConnected, "stream already closed"));
  auto op = s.write_all_pieces(std::move(shared));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(from_quic(r.error()));
  co_return IoResult<void>{};
}

// `data` is borrowed: its bytes must stay valid until this has completed, unlike the buffers of
// send_bytes, which are shared.
asio::awaitable<IoResult<void>> send(quic::SendStream& s, std::span<const uint8_t> data) {
  if (data.empty()) co_return IoResult<void>{};
  if (!s) co_return std::unexpected(IoError(Kind::NotConnected, "stream already closed"));
  auto r = co_await s.write_all(data);
  if (!r) co_return std::unexpected(from_quic(r.error()));
  co_return IoResult<void>{};
}

IoResult<void> reset(quic::SendStream& s, quic::VarInt code) {
  if (!s) return std::unexpected(IoError(Kind::NotConnected, "stream already closed"));
  auto r = s.reset(code);
  if (!r) return std::unexpected(from_quic(r.error()));
  return {};
}

asio::awaitable<IoResult<std::optional<quic::VarInt>>> stopped(quic::SendStream& s) {
  auto r = co_await s.stopped();
  if (!r) co_return std::unexpected(from_quic(r.error()));
  co_return *r;
}

asio::awaitable<IoResult<void>> write_length_prefixed(quic::SendStream& s, std::span<const uint8_t> encoded) {
  std::vector<uint8_t> buf;
  buf.reserve(encoded.size() + base::codec::varint_size(encoded.size()));
  base::codec::put_varint(buf, encoded.size());
  buf.insert(buf.end(), encoded.begin(), encoded.end());
  // The copy made above belongs to the Bytes, so the stream can share it however long it needs,
  // whatever becomes of `encoded`.
  hashweave::Bytes bytes = hashweave::Bytes::from_vector(std::move(buf));
  co_return co_await send_bytes(s, std::move(bytes));
}

// --- the exact-read adapter ---

namespace {
// A reader's first buffer; each next one is twice as large, up to kMaxBuffer, so that a short answer costs little.
constexpr size_t kFirstBuffer = 16 * 1024;
// Buffers a reader keeps for reuse once their slices are dropped.
constexpr size_t kPooledBuffers = 4;
}  // namespace

// The reader's buffers once handed out: a buffer whose last slice is dropped comes back here (on whichever thread
// dropped it) and is filled again, until the reader is gone.
struct RecvStreamExactReader::Pool : std::enable_shared_from_this<Pool> {
  std::mutex mu;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free;  // guarded by mu
  bool open = true;                                          // guarded by mu

  // A buffer of at least `size` bytes, shared with the slices made of it.
  std::shared_ptr<std::vector<uint8_t>> take(size_t size) {
    std::unique_ptr<std::vector<uint8_t>> buf;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> outgrown;  // freed after the lock
    {
      std::lock_guard g(mu);
      // Takes from the back until a buffer is large enough; the smaller ones met on the way leave
      // the pool for good.
      while (!free.empty() && !buf) {
        std::unique_ptr<std::vector<uint8_t>> b = std::move(free.back());
        free.pop_back();
        // Buffers only grow: one smaller than asked for is not asked for again.
        if (b->size() >= size) {
          buf = std::move(b);
        } else {
          outgrown.push_back(std::move(b));
        }
      }
    }
    if (!buf) buf = std::make_unique<std::vector<uint8_t>>(size);  // zero-filled once in its life
    // The deleter gives the buffer back instead of freeing it, and holds the pool by a shared
    // pointer: the pool outlives the reader while any slice is still about.
    return std::shared_ptr<std::vector<uint8_t>>(buf.release(),
                                                 [self = shared_from_this()](std::vector<uint8_t>* b) { self->give_back(b); });
  }

  void give_back(std::vector<uint8_t>* b) {
    std::unique_ptr<std::vector<uint8_t>> owned(b);  // freed after the lock unless kept
    std::lock_guard g(mu);
    // With four buffers kept already, or after close, `owned` simply frees this one.
    if (open && free.size() < kPooledBuffers) free.push_back(std::move(owned));
  }

  void close() {
    // Declared before the guard, so that the buffers are freed once the lock is released.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> gone;
    std::lock_guard g(mu);
    open = false;
    gone.swap(free);
  }
};

RecvStreamExactReader::RecvStreamExactReader(quic::RecvStream& s, ReadAhead read_ahead)
    : s_(&s), read_ahead_(read_ahead == ReadAhead::on), next_size_(kFirstBuffer) {}

RecvStreamExactReader::~RecvStreamExactReader() {
  // The reader's own share goes first: a buffer without other slices is then back in the pool when
  // close empties it. One still sliced is freed later by give_back, which finds the pool closed.
  buf_.reset();
  if (pool_) pool_->close();
}

void RecvStreamExactReader::make_room(size_t n) {
  // A buffer handed over by the stream has no room_, so it always leads to a fresh one.
  if (room_ && room_->size() - pos_ >= n) return;
  const size_t left = end_ - pos_;
  // Callers come with fewer than n bytes buffered and n at most half of kMaxBuffer, so left + n
  // stays below kMaxBuffer. With 100 bytes left, n = 1000 and next_size_ at 32 KiB, the new buffer
  // has 32 KiB and starts with those 100.
  const size_t size = std::max(next_size_, left + n);
  next_size_ = std::min(kMaxBuffer, next_size_ * 2);
  if (!pool_) pool_ = std::make_shared<Pool>();
  std::shared_ptr<std::vector<uint8_t>> fresh = pool_->take(size);
  // Moved to another buffer rather than to the front of this one, whose earlier bytes may belong
  // to slices still in use.
  if (left) std::memcpy(fresh->data(), buf_->data() + pos_, left);
  // buf_ only gives const access; this is the writable view of the same buffer, valid as long as
  // buf_ holds it.
  room_ = fresh.get();
  buf_ = std::move(fresh);
  pos_ = 0;
  end_ = left;
}

void RecvStreamExactReader::hold(quic::SharedBytes chunk, size_t skip) {
  // Positions count from the start of the owning vector, not of the chunk: a 50-byte chunk at
  // offset 100 with skip 10 gives pos_ 110 and end_ 150. Whatever was buffered is replaced, so
  // callers copy unread bytes out first.
  const auto at = static_cast<size_t>(chunk.data.data() - chunk.owner->data());
  pos_ = at + skip;
  end_ = at + chunk.data.size();
  buf_ = std::move(chunk.owner);
  // The stream's buffer is only read, never filled; make_room must not take it for the reader's
  // own.
  room_ = nullptr;
}

hashweave::Bytes RecvStreamExactReader::take(size_t n) {
  // requires: at least n bytes are buffered. The slice shares the buffer without a copy, and later
  // fills write only from end_ on, so its bytes do not change.
  hashweave::Bytes out = hashweave::Bytes::from_shared(buf_).slice(pos_, n);
  pos_ += n;
  return out;
}

IoError RecvStreamExactReader::short_read() {
  const bool some = end_ > pos_;
  // The partial item is dropped, so a further read at the end reports UnexpectedEof.
  pos_ = end_;
  return IoError(some ? Kind::InvalidData : Kind::UnexpectedEof, "");
}

std::optional<hashweave::Bytes> RecvStreamExactReader::try_read_exact(size_t n) {
  if (n == 0) return hashweave::Bytes();
  // Served from the buffer whenever it suffices, even after the stream's end was read.
  if (end_ - pos_ >= n) return take(n);
  // Larger reads go to a buffer of their own in read_exact.
  if (!read_ahead_ || eof_ || n > kMaxBuffer / 2) return std::nullopt;
  return take_arrived(n);
}

std::optional<hashweave::Bytes> RecvStreamExactReader::take_arrived(size_t n) {
  if (!s_->chunks_without_copy()) {
    make_room(n);
    while (end_ - pos_ < n) {
      const size_t got = s_->try_read(std::span(*room_).subspan(end_));
      // Nothing is lost by giving up: what came so far stays buffered for read_exact to go on
      // from. The stream's end is not recorded here either; the waiting read finds it.
      if (got == 0) return std::nullopt;
      end_ += got;
    }
    return take(n);
  }
  // The stream's own buffers become the reader's, as in read_chunks.
  while (end_ - pos_ < n) {
    std::optional<quic::SharedBytes> got = s_->try_read_shared_chunk(kMaxBuffer);
    if (!got) return std::nullopt;
    const std::span<const uint8_t> chunk = got->data;
    const size_t left = end_ - pos_;
    // With n = 100, 30 bytes left and a chunk of 200, the item takes 30 + 70 and 130 stay
    // buffered. Both copies come before hold, which lets go of the old buffer.
    if (left > 0 && left + chunk.size() >= n) {
      // The item spans the two: it alone is copied, the rest of the chunk stays buffered.
      auto joined = std::make_shared<std::vector<uint8_t>>(n);
      std::memcpy(joined->data(), buf_->data() + pos_, left);
      std::memcpy(joined->data() + left, chunk.data(), n - left);
      hold(std::move(*got), n - left);
      return hashweave::Bytes::from_shared(std::move(joined));
    }
    if (left > 0) {
      // Still short: what is buffered and the chunk in a buffer of their own (both less than an item).
      auto both = std::make_shared<std::vector<uint8_t>>(left + chunk.size());
      std::memcpy(both->data(), buf_->data() + pos_, left);
      std::memcpy(both->data() + left, chunk.data(), chunk.size());
      // Taken before `both` is moved from; the vector itself stays where it is, so the span
      // remains valid.
      const std::span<const uint8_t> all(*both);
      hold(quic::SharedBytes{std::move(both), all}, 0);
      continue;
    }
    hold(std::move(*got), 0);
  }
  return take(n);
}

asio::awaitable<std::expected<hashweave::Bytes, IoError>> RecvStreamExactReader::read_exact(size_t n) {
  if (auto ready = try_read_exact(n)) co_return std::move(*ready);
  // Comes before the choice of chunks or own buffer, so large reads take this way with or without
  // read-ahead.
  if (n > kMaxBuffer / 2) co_return co_await read_large(n);
  if (read_ahead_ && s_->chunks_without_copy()) co_return co_await read_chunks(n);
  make_room(n);
  // Without read-ahead nothing past this read is taken from the stream.
  const size_t limit = read_ahead_ ? room_->size() : pos_ + n;
  while (end_ - pos_ < n) {
    // Checked at the top of the loop: a finish seen below sets eof_ and comes round to here, where
    // the bytes gathered so far choose the error.
    if (eof_) co_return std::unexpected(short_read());
    auto got = co_await s_->read(std::span(*room_).subspan(end_, limit - end_));
    if (!got) {
      // A stream error drops the partial item too, leaving nothing buffered.
      pos_ = end_;
      co_return std::unexpected(from_quic(got.error()));
    }
    if (*got) {
      end_ += **got;
    } else {
      eof_ = true;
    }
  }
  co_return take(n);
}

asio::awaitable<IoResult<hashweave::Bytes>> RecvStreamExactReader::read_chunks(size_t n) {
  // The bytes buffered before are fewer than n: the item is gathered in a buffer of its own, topped up from the
  // next chunks, the rest of the last one staying buffered.
  std::shared_ptr<std::vector<uint8_t>> joined;
  size_t have = 0;
  while (have < n) {
    if (eof_) {
      if (!joined) co_return std::unexpected(short_read());
      // The partial item is in `joined` by now and the buffer is used up, so short_read would
      // wrongly see no bytes at all.
      co_return std::unexpected(IoError(Kind::InvalidData, ""));
    }
    auto got = co_await s_->read_shared_chunk(kMaxBuffer);
    if (!got) {
      pos_ = end_;
      co_return std::unexpected(from_quic(got.error()));
    }
    if (!*got) {
      eof_ = true;
      continue;
    }
    quic::SharedBytes chunk = std::move(**got);
    // The whole item lies in one chunk with nothing before it: the chunk is adopted and the item
    // sliced from it, without a copy.
    if (!joined && pos_ == end_ && chunk.data.size() >= n) {
      hold(std::move(chunk), 0);
      break;
    }
    if (!joined) {
      joined = std::make_shared<std::vector<uint8_t>>(n);
      have = end_ - pos_;
      // Must happen before hold below replaces buf_, where these bytes still are.
      if (have) std::memcpy(joined->data(), buf_->data() + pos_, have);
    }
    // With n = 100 and 30 bytes in hand, a chunk of 50 is used whole (80); of a next one of 200,
    // 20 complete the item and 180 stay buffered.
    const size_t part = std::min(n - have, chunk.data.size());
    std::memcpy(joined->data() + have, chunk.data.data(), part);
    have += part;
    hold(std::move(chunk), part);
  }
  if (!joined) co_return take(n);
  co_return hashweave::Bytes::from_shared(std::move(joined));
}

// A read larger than the buffers: a buffer of its own, growing as the bytes arrive (after those read ahead).
asio::awaitable<IoResult<hashweave::Bytes>> RecvStreamExactReader::read_large(size_t n) {
  std::vector<uint8_t> out;
  if (end_ > pos_) {
    out.assign(buf_->begin() + static_cast<std::ptrdiff_t>(pos_), buf_->begin() + static_cast<std::ptrdiff_t>(end_));
    // These bytes now count towards n in `out`: fill_growing fills up to a total of n, not n more.
    pos_ = end_;
  }
  if (!eof_) {
    auto got = co_await fill_growing(*s_, out, n);
    if (!got) co_return std::unexpected(got.error());
    if (*got < n) eof_ = true;
  }
  // Also reached without reading when the end was already known; the bytes read ahead then decide
  // between the two kinds.
  if (out.size() < n) co_return std::unexpected(IoError(out.empty() ? Kind::UnexpectedEof : Kind::InvalidData, ""));
  co_return hashweave::Bytes::from_vector(std::move(out));
}

asio::awaitable<IoResult<void>> RecvStreamExactReader::expect_eof() {
  if (end_ > pos_) {
    // The byte counts as read, as it does when expect_eof has to take it from the stream.
    ++pos_;
    co_return std::unexpected(IoError(Kind::InvalidData, "unexpected data"));
  }
  if (eof_) co_return IoResult<void>{};
  // Qualified because this method's own name hides the free function.
  auto r = co_await util::expect_eof(*s_);
  if (r) eof_ = true;
  co_return r;
}

asio::awaitable<std::expected<void, api::RequestError>> import_weave_reader(const api::Blobs& blobs, const Hash& hash,
                                                                            hashweave::ChunkRanges ranges,
                                                                            quic::RecvStream& s) {
  // The reader is made without read-ahead, which leaves the stream just after the blob's last
  // byte. It only borrows `s`, so `s` must outlive the import.
  auto op = blobs.import_weave_reader(hash, std::move(ranges), std::make_unique<RecvStreamExactReader>(s));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, api::RequestError>{};
}

}  // namespace pemu::blobs::util
