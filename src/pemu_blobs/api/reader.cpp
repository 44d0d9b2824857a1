// The blob reader: byte-range exports sized to the caller's room, then one read-ahead window at a time.
#include "pemu_blobs/api/reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pemu::blobs::api {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::unexpected<IoError> fail(IoKind kind, std::string text) { return std::unexpected(IoError(kind, std::move(text))); }

}  // namespace

void BlobReader::reset_stream() {
  export_.reset();
  rest_.reset();
  ahead_ = 0;
  reads_in_a_row_ = 0;
}

void BlobReader::seek(uint64_t position) {
  if (position == position_) return;
  reset_stream();
  bounded_ = false;
  position_ = position;
}

asio::awaitable<std::expected<void, IoError>> BlobReader::read(ReadBuf& buf) {
  if (poisoned_) co_return fail(IoKind::Other, "Reader is poisoned");
  // Poisoned while the call works: a failure that cannot be resumed leaves it so.
  poisoned_ = true;
  const size_t start_filled = buf.filled;
  const uint64_t start = position_;
  auto op = fill(buf);
  auto r = co_await std::move(op);
  if (!r) {
    // Nothing of this call counts: the next read starts again where this one began, with a new export.
    buf.filled = start_filled;
    position_ = start;
    reset_stream();
  } else if (buf.filled > start_filled) {
    ++reads_in_a_row_;
  }
  co_return r;
}

// Opens an export at the position: the room alone, or with a window ahead once the caller reads sequentially.
std::expected<void, IoError> BlobReader::open(size_t room, bool allow_ahead, bool align) {
  if (room > kMax - position_) return fail(IoKind::InvalidInput, "Position overflow when reading");
  const bool ahead = allow_ahead && room > 0 && reads_in_a_row_ >= 2;
  uint64_t from = position_;
  uint64_t end = position_ + room;
  if (ahead && !bounded_) {
    // From the chunk boundary at or before the position, so that the store cuts whole chunks and no piece spans
    // two of its leaves; fill() drops the bytes before the position.
    if (align) from = position_ & ~uint64_t{1023};
    end = kMax;  // clipped to the blob's size by the store
  } else if (ahead) {
    ahead_ = ahead_ == 0 ? kFirstAhead : std::min(ahead_ * 2, kMaxAhead);
    end = end > kMax - ahead_ ? kMax : end + ahead_;
  }
  std::vector<uint64_t> ranges;
  if (room > 0) ranges = {from, end};
  auto progress = blobs_.export_ranges_with_opts(proto::ExportRangesRequest{hash_, std::move(ranges)},
                                                 ahead ? kWindowItems : kReplyCapacity);
  export_.emplace(Export{std::move(progress), end, from, ahead});
  return {};
}

asio::awaitable<std::expected<void, IoError>> BlobReader::fill(ReadBuf& buf) {
  const size_t room = buf.room();
  if (room > kMax - position_) co_return fail(IoKind::InvalidInput, "Position overflow when reading");
  bool appended = false;
  // A window's item cut at the end of the last buffer.
  if (rest_ && room > 0) {
    const size_t n = std::min(room, rest_->data.size());
    std::memcpy(buf.storage.data() + buf.filled, rest_->data.data(), n);
    buf.filled += n;
    position_ += n;
    appended = true;
    if (n == rest_->data.size()) rest_.reset();
    else rest_ = hashweave::Leaf{position_, rest_->data.slice(n, rest_->data.size() - n)};
  }
  // With no room and a window open there is nothing to ask.
  if (room == 0 && export_) {
    poisoned_ = false;
    co_return std::expected<void, IoError>{};
  }
  bool reopened = false;     // a window that ran out in earlier calls was followed by a new export
  bool retried_room = false;  // a failed window was followed by an export of the room alone
  bool exact = false;         // a window that gave only bytes before the position was asked again from it
  for (;;) {
    if (appended && buf.room() == 0) break;
    if (!export_) {
      if (auto opened = open(buf.room(), !retried_room, !exact); !opened) co_return std::unexpected(opened.error());
    }
    Export& ex = *export_;
    std::optional<proto::ExportRangesItem> item;
    if (!appended) {
      item = co_await ex.progress.next();
    } else {
      // Bytes are in the buffer: take only what is ready and return them.
      auto polled = ex.progress.poll_next();
      if (std::holds_alternative<ExportRangesProgress::Poll::NotReady>(polled.item)) {
        // A window stays open for the next read; an export of the room alone is done with.
        if (!ex.ahead) export_.reset();
        break;
      }
      if (auto* got = std::get_if<proto::ExportRangesItem>(&polled.item)) item = std::move(*got);
    }
    if (!item) {
      // The export ended.
      const Export done = std::move(ex);
      export_.reset();
      if (appended || done.past_end || (done.size && position_ >= *done.size)) break;
      // A window whose data went to earlier calls: ask again from here.
      if (done.data_seen && !reopened) {
        reopened = true;
        continue;
      }
      // A window from the chunk boundary that gave only bytes before the position: whether the blob ends there
      // is told only by an export from the position itself (a range at or past the end answers so).
      if (done.skipped && !exact) {
        exact = true;
        continue;
      }
      // An in-bounds range answered with no data at all is not the end of the blob: the export was cut short.
      if (room > 0) {
        poisoned_ = false;
        co_return fail(IoKind::UnexpectedEof, "Error reading data: the export ended without data");
      }
      break;
    }
    if (auto* s = std::get_if<proto::ExportRangesItem::Size>(&item->item)) {
      ex.size = s->size;
      continue;
    }
    if (auto* failed = std::get_if<proto::ExportRangesItem::Failed>(&item->item)) {
      const bool was_ahead = ex.ahead;
      export_.reset();
      ahead_ = 0;
      reads_in_a_row_ = 0;
      if (was_ahead) bounded_ = true;
      if (was_ahead && appended) break;  // these bytes stand; the next read asks for its own
      if (was_ahead && !retried_room) {
        // The window may reach past what the store holds while the room does not.
        retried_room = true;
        continue;
      }
      poisoned_ = false;
      co_return fail(IoKind::Other, "Error reading data: " + std::string(failed->error.message()));
    }
    const auto& leaf = std::get<hashweave::Leaf>(item->item);
    if (leaf.data.empty()) {
      ex.past_end = true;
      continue;
    }
    if (leaf.offset != ex.at) co_return fail(IoKind::Other, "Data offset does not match expected position");
    if (leaf.data.size() > kMax - ex.at) co_return fail(IoKind::InvalidInput, "Position overflow");
    if (ex.at + leaf.data.size() > ex.end)
      co_return fail(IoKind::InvalidData, ex.ahead ? "Data item is past the requested range"
                                                   : "Data item is longer than the room");
    // Bytes before the position: only in the first pieces of a window that starts on the chunk boundary.
    const size_t skip = ex.at < position_ ? static_cast<size_t>(std::min<uint64_t>(position_ - ex.at, leaf.data.size())) : 0;
    const size_t avail = leaf.data.size() - skip;
    ex.at += leaf.data.size();
    if (avail == 0) {
      ex.skipped = true;
      continue;
    }
    const size_t take = std::min(avail, buf.room());
    std::memcpy(buf.storage.data() + buf.filled, leaf.data.data() + skip, take);
    buf.filled += take;
    position_ += take;
    ex.data_seen = true;
    appended = true;
    if (take < avail) {
      // Only a window sends past the room (checked above): the rest waits for the next read.
      rest_ = hashweave::Leaf{position_, leaf.data.slice(skip + take, avail - take)};
      break;
    }
    if (buf.room() == 0 && !ex.ahead) export_.reset();
  }
  poisoned_ = false;
  co_return std::expected<void, IoError>{};
}

}  // namespace pemu::blobs::api
