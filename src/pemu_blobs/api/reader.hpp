// A blob read from its start to its end as an asynchronous byte stream: each read asks the store for exactly
// the bytes that fit the caller's buffer, as a byte-range export. No cache, no read-ahead, no seek.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "pemu_blobs/api/blobs.hpp"

namespace pemu::blobs::api {

// The caller's buffer: bytes before `filled` are the caller's and never change; a read appends after them.
struct ReadBuf {
  std::span<uint8_t> storage;
  size_t filled = 0;

  size_t room() const { return storage.size() - filled; }
  std::span<const uint8_t> data() const { return storage.first(filled); }
};

class BlobReader {
 public:
  BlobReader(Blobs blobs, const Hash& hash) : blobs_(std::move(blobs)), hash_(hash) {}

  // Appends what the store has from the current position, at least one byte unless the blob has ended or the
  // buffer has no room. Bytes that arrive together are taken together; a read returns as soon as the export
  // has nothing more ready. On failure the buffer's filled mark is where it was when the call began.
  //
  // Errors: the store's failure (a range it does not hold) is "Error reading data: Error::Io" and a later read
  // starts again at the same position; an export that breaks its contract (data at another offset, more data
  // than the room, an in-bounds range answered with nothing) leaves the reader poisoned, and every later read
  // fails with "Reader is poisoned".
  asio::awaitable<std::expected<void, IoError>> read(ReadBuf& buf);

  // The byte offset of the next read.
  uint64_t position() const { return position_; }
  bool poisoned() const { return poisoned_; }

 private:
  asio::awaitable<std::expected<void, IoError>> read_at(ReadBuf& buf, uint64_t start);

  Blobs blobs_;
  Hash hash_;
  uint64_t position_ = 0;
  bool poisoned_ = false;
};

}  // namespace pemu::blobs::api
