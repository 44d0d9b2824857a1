// A blob read from a position onwards as an asynchronous byte stream over byte-range exports: the first reads ask
// the store for exactly the bytes that fit the caller's buffer; once the caller reads on sequentially, one export
// stays open over a window ahead of the position (up to the blob's end) and the following reads pull from it.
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
  // Read-ahead: a window reaches to the blob's end, so a sequential reader keeps one export running. Once a
  // window has failed (a partly stored blob), windows are bounded until the next seek: the first reaches
  // kFirstAhead past the caller's room, each later one twice as far as the one before, up to kMaxAhead. The
  // window's reply channel holds up to kWindowItems items.
  static constexpr uint64_t kFirstAhead = uint64_t{1} << 20;
  static constexpr uint64_t kMaxAhead = uint64_t{64} << 20;
  static constexpr size_t kWindowItems = 1024;

  BlobReader(Blobs blobs, const Hash& hash) : blobs_(std::move(blobs)), hash_(hash) {}

  // Appends what the store has from the current position, at least one byte unless the blob has ended or the
  // buffer has no room. Bytes that arrive together are taken together; a read returns as soon as the export
  // has nothing more ready. Every byte handed out was verified against the blob's hash by the store. On failure
  // the buffer's filled mark and the position are where they were when the call began.
  //
  // Errors: the store's failure (a range it does not hold) is "Error reading data: Error::Io" and a later read
  // starts again at the same position; an export that breaks its contract (data at another offset, more data
  // than was asked for, an in-bounds range answered with nothing) leaves the reader poisoned, and every later
  // read fails with "Reader is poisoned". A read-ahead window that fails before giving this call any byte is
  // retried once as an export of the room alone, so read-ahead never fails a read that would succeed without
  // it; one that fails after giving bytes ends the call with those bytes and the next read asks anew.
  asio::awaitable<std::expected<void, IoError>> read(ReadBuf& buf);

  // Moves the position; a window open at another position is dropped, and reads start over without read-ahead
  // (and with windows to the blob's end again once they read sequentially).
  void seek(uint64_t position);

  // The byte offset of the next read.
  uint64_t position() const { return position_; }
  bool poisoned() const { return poisoned_; }
  // Whether a read-ahead export is open (the next read may take bytes without a request).
  bool reading_ahead() const { return export_.has_value() && export_->ahead; }

 private:
  // An export that is running: the requested range [begin, end), where its next Data item must start, and what
  // it has shown so far.
  struct Export {
    ExportRangesProgress progress;
    uint64_t end;
    uint64_t at;
    bool ahead;  // asked for more than the room of the call that opened it
    bool data_seen = false;
    bool past_end = false;  // answered a range at or past the blob's end
    bool skipped = false;   // gave bytes before the position only (a window from the chunk boundary)
    std::optional<uint64_t> size;
  };

  asio::awaitable<std::expected<void, IoError>> fill(ReadBuf& buf);
  // A window to the blob's end starts on the chunk boundary at or before the position when `align`.
  std::expected<void, IoError> open(size_t room, bool allow_ahead, bool align);
  void reset_stream();

  Blobs blobs_;
  Hash hash_;
  uint64_t position_ = 0;
  std::optional<Export> export_;
  // The part of a window's item that did not fit the last buffer: it starts at position_.
  std::optional<hashweave::Leaf> rest_;
  uint64_t ahead_ = 0;            // how far the last bounded window reached past its room; 0: none yet
  bool bounded_ = false;          // a window failed since the start or the last seek
  unsigned reads_in_a_row_ = 0;   // successful reads since the start, a seek or a failure
  bool poisoned_ = false;
};

}  // namespace pemu::blobs::api
