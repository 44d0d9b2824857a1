// Positioned reads through one block read ahead, for the sequential reads of an export's encoder: one read of
// the storage per block instead of one per chunk group or per pair.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>

#include "hashweave/io.hpp"

namespace pemu::blobs::store::fs {

// A read inside the last block is served from it (read_bytes_at as a slice, without a copy); any other read
// fetches a new block of at least `block_size` bytes at its offset. The source's bytes in the ranges read must
// not change while the reader is in use (an export reads only what the storage already holds, which stays).
class ReadAheadReader final : public hashweave::ReadAt {
 public:
  ReadAheadReader(std::shared_ptr<const hashweave::ReadAt> source, size_t block_size)
      : source_(std::move(source)), block_size_(block_size) {}

  std::expected<size_t, hashweave::IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  std::expected<hashweave::Bytes, hashweave::IoError> read_bytes_at(uint64_t offset, size_t len) const override;

 private:
  // The block at `offset` (guarded by mu_): of at least `len` bytes unless the source ends first.
  std::expected<void, hashweave::IoError> fetch(uint64_t offset, size_t len) const;
  // How many bytes of the current block lie at and after `offset`; 0 when `offset` is outside it.
  size_t cached_from(uint64_t offset) const;

  std::shared_ptr<const hashweave::ReadAt> source_;
  size_t block_size_;
  mutable std::mutex mu_;
  mutable hashweave::Bytes block_;  // guarded by mu_
  mutable uint64_t start_ = 0;      // guarded by mu_
};

}  // namespace pemu::blobs::store::fs
