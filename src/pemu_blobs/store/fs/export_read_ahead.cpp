// The export's read-ahead block reader.
#include "pemu_blobs/store/fs/export_read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pemu::blobs::store::fs {

size_t ReadAheadReader::cached_from(uint64_t offset) const {
  // Testing `offset < start_` first keeps the subtraction from wrapping. With 4096 bytes cached
  // from 1000, offset 1100 leaves 3996.
  if (offset < start_ || offset - start_ >= block_.size()) return 0;
  return block_.size() - static_cast<size_t>(offset - start_);
}

// The block is built in a local buffer and swapped in once the reads have succeeded, so a failed
// read leaves the old block and its `start_` usable.
std::expected<void, hashweave::IoError> ReadAheadReader::fetch(uint64_t offset, size_t len) const {
  std::vector<uint8_t> buf(std::max(block_size_, len));
  size_t got = 0;
  while (got < buf.size()) {
    auto n = source_->read_at(offset + got, std::span(buf).subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  // Cut to what was read; otherwise `cached_from` would count the zero filling as source bytes.
  buf.resize(got);
  block_ = hashweave::Bytes::from_vector(std::move(buf));
  start_ = offset;
  return {};
}

std::expected<size_t, hashweave::IoError> ReadAheadReader::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (buf.empty()) return size_t{0};
  std::lock_guard l(mu_);
  // One cached byte is enough here: with 0..4096 cached, 200 bytes at 4000 give a short read of
  // 96.
  if (cached_from(offset) == 0)
    if (auto r = fetch(offset, buf.size()); !r) return std::unexpected(r.error());
  const size_t n = std::min(buf.size(), cached_from(offset));
  if (n > 0) std::memcpy(buf.data(), block_.data() + (offset - start_), n);
  return n;
}

std::expected<hashweave::Bytes, hashweave::IoError> ReadAheadReader::read_bytes_at(uint64_t offset, size_t len) const {
  if (len == 0) return hashweave::Bytes();
  std::lock_guard l(mu_);
  // Here the whole range must be cached, so that same read fetches a new block at 4000.
  if (cached_from(offset) < len)
    if (auto r = fetch(offset, len); !r) return std::unexpected(r.error());
  if (cached_from(offset) < len)
    return std::unexpected(hashweave::IoError(hashweave::IoError::UnexpectedEof, "failed to fill whole buffer"));
  return block_.slice(static_cast<size_t>(offset - start_), len);
}

}  // namespace pemu::blobs::store::fs
