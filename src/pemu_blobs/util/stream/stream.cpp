// The blob protocol's stream operations over the QUIC adapter's stream halves.
#include "pemu_blobs/util/stream/stream.hpp"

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
    if (out.size() == out.capacity()) out.reserve(std::min(len, std::max(kReadStep, out.size() * 2)));
    const size_t old = out.size();
    const size_t room = std::min(out.capacity(), len) - old;
    out.resize(old + room);
    auto n = co_await s.read(std::span(out).subspan(old, room));
    if (!n) {
      out.resize(old);
      co_return std::unexpected(from_quic(n.error()));
    }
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
  if (e.kind() == quic::ReadExactError::FinishedEarly) return IoError(e.read == 0 ? Kind::UnexpectedEof : Kind::InvalidData, "");
  if (auto* r = e.read_error()) return from_quic(*r);
  return with_cause(Kind::Other, base::AnyError(e));
}

IoError from_quic(const quic::WriteError& e) {
  if (e.kind() == quic::WriteError::ClosedStream) return with_cause(Kind::NotConnected, base::AnyError(e));
  return with_cause(Kind::Other, base::AnyError(e));
}

IoError from_quic(const quic::ClosedStream& e) { return with_cause(Kind::NotConnected, base::AnyError(e)); }

IoError from_quic(const quic::StoppedError& e) { return with_cause(Kind::Other, base::AnyError(e)); }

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
  if (*n < len) co_return std::unexpected(IoError(*n == 0 ? Kind::UnexpectedEof : Kind::InvalidData, ""));
  co_return hashweave::Bytes::from_vector(std::move(out));
}

asio::awaitable<IoResult<void>> recv_exact(quic::RecvStream& s, std::span<uint8_t> buf) {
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
    if (shift > 63) co_return std::unexpected(IoError(Kind::InvalidData, "Varint is too large for u64"));
    uint8_t b[1];
    auto r = co_await recv_exact(s, b);
    if (!r) {
      if (shift == 0 && r.error().kind() == Kind::UnexpectedEof) co_return std::unexpected(IoError(Kind::UnexpectedEof, ""));
      co_return std::unexpected(r.error());
    }
    value |= uint64_t{b[0] & 0x7fu} << shift;
    if (!(b[0] & 0x80)) co_return value;
  }
}

asio::awaitable<IoResult<hashweave::Bytes>> read_length_prefixed_bytes(quic::RecvStream& s, size_t max_size) {
  auto size = co_await read_varint_u64(s);
  if (!size) co_return std::unexpected(size.error());
  if (*size > max_size) co_return std::unexpected(IoError(Kind::InvalidData, "length prefix too large"));
  auto bytes = co_await recv_bytes(s, static_cast<size_t>(*size));
  co_return bytes;
}

asio::awaitable<IoResult<hashweave::Bytes>> read_to_end_bytes(quic::RecvStream& s, size_t max_size) {
  auto r = co_await s.read_to_end(max_size);
  if (!r) {
    if (r.error().kind() == quic::ReadToEndError::TooLong) co_return std::unexpected(IoError(Kind::InvalidData, "unexpected data"));
    if (auto* read = r.error().read_error()) co_return std::unexpected(from_quic(*read));
    co_return std::unexpected(with_cause(Kind::Other, base::AnyError(r.error())));
  }
  co_return hashweave::Bytes::from_vector(std::move(*r));
}

asio::awaitable<IoResult<void>> send_bytes(quic::SendStream& s, hashweave::Bytes bytes) {
  co_return co_await send(s, bytes.span());
}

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
  hashweave::Bytes bytes = hashweave::Bytes::from_vector(std::move(buf));
  co_return co_await send_bytes(s, std::move(bytes));
}

asio::awaitable<std::expected<hashweave::Bytes, IoError>> RecvStreamExactReader::read_exact(size_t n) {
  co_return co_await recv_bytes_exact(*s_, n);
}

asio::awaitable<std::expected<void, api::RequestError>> import_weave_reader(const api::Blobs& blobs, const Hash& hash,
                                                                            hashweave::ChunkRanges ranges,
                                                                            quic::RecvStream& s) {
  auto op = blobs.import_weave_reader(hash, std::move(ranges), std::make_unique<RecvStreamExactReader>(s));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, api::RequestError>{};
}

}  // namespace pemu::blobs::util
