// The blob protocol's operations on QUIC stream halves: exact and bounded reads with the protocol's error kinds,
// length-prefixed and whole-stream records, writes of shared buffers, and the exact-read adapter through which
// the verified-stream decoder and the store's verified import read a receive stream.
//
// Every failure is a hashweave::IoError. Those of the QUIC layer keep the QUIC error as their cause (a reset's or
// stop's code is found there); using a half that is already closed is kind not connected.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "hashweave/decoder.hpp"
#include "hashweave/io.hpp"
#include "pemu/quic/errors.hpp"
#include "pemu_blobs/hash.hpp"
#include "pemu_blobs/protocol/request.hpp"

namespace pemu::quic {
class RecvStream;
class SendStream;
}  // namespace pemu::quic

namespace pemu::blobs::api {
class Blobs;
class RequestError;
}  // namespace pemu::blobs::api

namespace pemu::blobs::util {

using hashweave::IoError;
template <class T>
using IoResult = std::expected<T, IoError>;

// --- the QUIC layer's failures as I/O errors ---
IoError from_quic(const quic::ReadError& e);
IoError from_quic(const quic::ReadExactError& e);
IoError from_quic(const quic::WriteError& e);
IoError from_quic(const quic::ClosedStream& e);
IoError from_quic(const quic::StoppedError& e);
// The application code of a reset (read side) or stop (write side) somewhere in `e`'s chain, if any.
std::optional<quic::VarInt> reset_code(const IoError& e);
std::optional<quic::VarInt> stop_code(const IoError& e);

// --- receiving ---
// Up to `len` bytes; fewer only when the stream finishes first (then what came, possibly none). The buffer
// grows with the bytes that arrive: a large `len` reserves nothing in advance.
asio::awaitable<IoResult<hashweave::Bytes>> recv_bytes(quic::RecvStream& s, size_t len);
// Exactly `len` bytes: a finish before any byte is unexpected end of file, after some invalid data (both
// without a message). The buffer grows with the bytes that arrive.
asio::awaitable<IoResult<hashweave::Bytes>> recv_bytes_exact(quic::RecvStream& s, size_t len);
// Fills `buf`, with recv_bytes_exact's errors.
asio::awaitable<IoResult<void>> recv_exact(quic::RecvStream& s, std::span<uint8_t> buf);
// Asks the peer to stop sending.
IoResult<void> stop(quic::RecvStream& s, quic::VarInt code);

// The end of the stream is success; another byte is invalid data "unexpected data".
asio::awaitable<IoResult<void>> expect_eof(quic::RecvStream& s);
// A varint read one byte at a time: at most ten bytes ("Varint is too large for u64" past 64 bits); the stream's
// end before the first byte is unexpected end of file.
asio::awaitable<IoResult<uint64_t>> read_varint_u64(quic::RecvStream& s);
// A varint length of at most `max_size` ("length prefix too large", checked before anything else is read or
// allocated), then up to that many bytes.
asio::awaitable<IoResult<hashweave::Bytes>> read_length_prefixed_bytes(quic::RecvStream& s, size_t max_size);
// The rest of the stream, at most `max_size` bytes ("unexpected data" as soon as more arrive).
asio::awaitable<IoResult<hashweave::Bytes>> read_to_end_bytes(quic::RecvStream& s, size_t max_size);
// A record that does not decode: invalid data carrying the codec's error.
IoError decode_error(const base::codec::CodecError& e);

// --- sending ---
// Writes the whole buffer, handing the QUIC layer the buffer's own bytes.
asio::awaitable<IoResult<void>> send_bytes(quic::SendStream& s, hashweave::Bytes bytes);
// Writes the buffers one after the other as one write, handing them over as send_bytes does.
asio::awaitable<IoResult<void>> send_all(quic::SendStream& s, std::vector<hashweave::Bytes> pieces);
asio::awaitable<IoResult<void>> send(quic::SendStream& s, std::span<const uint8_t> data);
// Completes at once: the stream keeps nothing to flush.
inline IoResult<void> sync(quic::SendStream&) { return {}; }
IoResult<void> reset(quic::SendStream& s, quic::VarInt code);
// The peer's stop code, or none once it has all of a finished stream (or after our reset).
asio::awaitable<IoResult<std::optional<quic::VarInt>>> stopped(quic::SendStream& s);
// The record's length as a varint and its compact form, in one buffer and one send_bytes.
asio::awaitable<IoResult<void>> write_length_prefixed(quic::SendStream& s, std::span<const uint8_t> encoded);

// --- the exact-read adapter ---
// Reads a borrowed receive stream in exact amounts (a short stream: recv_bytes_exact's errors; so is a short read
// before the end, after which the bytes read ahead are gone too).
//
// The bytes it hands out are slices of buffers the reader owns: a read from the stream lands in the buffer once,
// without a zero fill or a second copy, and a buffer is filled again once every slice of it was dropped. A slice
// kept keeps its whole buffer (at most 256 KiB) alive.
//
// Without read-ahead (the default) each read takes from the stream exactly the bytes asked for, so that the stream
// stands just after the last read and may be read on directly. With read-ahead, a read takes whatever has arrived,
// up to the buffer's room, and later reads are served from the buffer without waiting: the stream then stands
// somewhere past the last read, and what comes after must be read through this same reader. Hand it from one
// decoder of the stream to the next (ResponseDecoder::finish gives it back) and end with its expect_eof.
class RecvStreamExactReader final : public hashweave::ExactReader {
 public:
  enum class ReadAhead { off, on };
  explicit RecvStreamExactReader(quic::RecvStream& s, ReadAhead read_ahead = ReadAhead::off);
  RecvStreamExactReader(const RecvStreamExactReader&) = delete;
  RecvStreamExactReader& operator=(const RecvStreamExactReader&) = delete;
  ~RecvStreamExactReader() override;

  asio::awaitable<std::expected<hashweave::Bytes, IoError>> read_exact(size_t n) override;
  std::optional<hashweave::Bytes> try_read_exact(size_t n) override;
  // The end of the stream after the last read, as expect_eof(stream()) but counting the bytes read ahead.
  asio::awaitable<IoResult<void>> expect_eof();
  // Bytes read from the stream and not handed out yet (none without read-ahead).
  size_t buffered() const { return end_ - pos_; }
  quic::RecvStream& stream() const { return *s_; }

  // The largest buffer a reader fills; reads of more are made into a buffer of their own that grows as the
  // bytes arrive.
  static constexpr size_t kMaxBuffer = size_t{256} << 10;

 private:
  struct Pool;
  // Makes room for `n` bytes after pos_ in the current buffer, moving what is buffered to a fresh one if needed.
  void make_room(size_t n);
  hashweave::Bytes take(size_t n);
  IoError short_read();
  asio::awaitable<IoResult<hashweave::Bytes>> read_large(size_t n);
  // read_exact's wait when the stream hands over the buffers its bytes arrived in: those become the reader's
  // buffers, and only an item that spans two of them is copied.
  asio::awaitable<IoResult<hashweave::Bytes>> read_chunks(size_t n);
  // try_read_exact's reading ahead: what has arrived on the stream, taken without waiting until n bytes are
  // buffered; the item when it spans two of the stream's buffers (none if it is not all there).
  std::optional<hashweave::Bytes> take_arrived(size_t n);
  // A buffer the stream handed over becomes the buffered bytes, its first `skip` bytes already read.
  void hold(quic::SharedBytes chunk, size_t skip);

  quic::RecvStream* s_;
  bool read_ahead_;
  bool eof_ = false;  // the stream's end was read
  std::shared_ptr<Pool> pool_;
  // Buffered bytes: [pos_, end_) of *buf_, a buffer of the reader's own or one the stream handed over; its slices
  // share it.
  std::shared_ptr<const std::vector<uint8_t>> buf_;
  std::vector<uint8_t>* room_ = nullptr;  // buf_ when it is the reader's own, to be filled up to its size
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t next_size_ = 0;  // the size of the next buffer made
};

// Reads one blob's verified stream for `hash` and `ranges` from `s` and imports it into the store; on success
// the stream stands just after that blob's stream. The store's error wins over a decoding one.
asio::awaitable<std::expected<void, api::RequestError>> import_weave_reader(const api::Blobs& blobs, const Hash& hash,
                                                                            hashweave::ChunkRanges ranges,
                                                                            quic::RecvStream& s);

// A record's compact form that must use every byte of `bytes` (read_length_prefixed_bytes' or
// read_to_end_bytes' result): invalid data with the codec's error otherwise.
template <class T>
IoResult<T> decode_record(const hashweave::Bytes& bytes) {
  auto v = protocol::decode_body<T>(bytes.span());
  if (!v) return std::unexpected(decode_error(v.error()));
  return std::move(*v);
}

}  // namespace pemu::blobs::util
