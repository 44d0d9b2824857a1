// The blob reader: one byte-range export per read, sized to the caller's room.
#include "pemu_blobs/api/reader.hpp"

#include <cstring>
#include <limits>

namespace pemu::blobs::api {

namespace {
std::unexpected<IoError> fail(IoKind kind, std::string text) { return std::unexpected(IoError(kind, std::move(text))); }
}  // namespace

asio::awaitable<std::expected<void, IoError>> BlobReader::read(ReadBuf& buf) {
  if (poisoned_) co_return fail(IoKind::Other, "Reader is poisoned");
  // Poisoned while the call works: a failure that cannot be resumed leaves it so.
  poisoned_ = true;
  const size_t start_filled = buf.filled;
  auto op = read_at(buf, position_);
  auto r = co_await std::move(op);
  if (!r) buf.filled = start_filled;
  co_return r;
}

asio::awaitable<std::expected<void, IoError>> BlobReader::read_at(ReadBuf& buf, uint64_t start) {
  const uint64_t room = buf.room();
  if (room > std::numeric_limits<uint64_t>::max() - start)
    co_return fail(IoKind::InvalidInput, "Position overflow when reading");
  std::vector<uint64_t> ranges;
  if (room > 0) ranges = {start, start + room};
  auto progress = blobs_.export_ranges_with_opts(proto::ExportRangesRequest{hash_, std::move(ranges)});
  uint64_t at = start;
  bool appended = false;
  bool past_end = false;  // the store answered a range at or past the blob's end
  std::optional<uint64_t> size;
  for (;;) {
    std::optional<proto::ExportRangesItem> item;
    if (!appended) {
      item = co_await progress.next();
      if (!item) break;
    } else {
      // Bytes are in the buffer: take only what is ready and return them.
      auto polled = progress.poll_next();
      if (std::holds_alternative<ExportRangesProgress::Poll::NotReady>(polled.item)) break;
      if (std::holds_alternative<ExportRangesProgress::Poll::Ended>(polled.item)) break;
      item = std::move(std::get<proto::ExportRangesItem>(polled.item));
    }
    if (auto* s = std::get_if<proto::ExportRangesItem::Size>(&item->item)) {
      size = s->size;
    } else if (auto* failed = std::get_if<proto::ExportRangesItem::Failed>(&item->item)) {
      // Nothing of this call counts: the next read starts again where this one began.
      position_ = start;
      poisoned_ = false;
      co_return fail(IoKind::Other, "Error reading data: " + std::string(failed->error.message()));
    } else {
      const auto& leaf = std::get<hashweave::Leaf>(item->item);
      if (leaf.data.empty()) {
        past_end = true;
        continue;
      }
      if (leaf.offset != at) co_return fail(IoKind::Other, "Data offset does not match expected position");
      if (leaf.data.size() > buf.room()) co_return fail(IoKind::InvalidData, "Data item is longer than the room");
      if (leaf.data.size() > std::numeric_limits<uint64_t>::max() - at)
        co_return fail(IoKind::InvalidInput, "Position overflow");
      std::memcpy(buf.storage.data() + buf.filled, leaf.data.data(), leaf.data.size());
      buf.filled += leaf.data.size();
      at += leaf.data.size();
      appended = true;
    }
  }
  // An in-bounds range answered with no data at all is not the end of the blob: the export was cut short.
  if (!appended && room > 0 && !past_end && !(size && start >= *size)) {
    position_ = start;
    poisoned_ = false;
    co_return fail(IoKind::UnexpectedEof, "Error reading data: the export ended without data");
  }
  position_ = at;
  poisoned_ = false;
  co_return std::expected<void, IoError>{};
}

}  // namespace pemu::blobs::api
