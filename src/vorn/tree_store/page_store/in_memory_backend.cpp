// The in-memory storage backend.
#include "vorn/tree_store/page_store/in_memory_backend.hpp"

#include <cstring>
#include <mutex>
#include <new>

#include <fmt/format.h>

namespace vorn::tree_store::page_store {

namespace {
// offset + n within size, without wrapping.
bool in_bounds(uint64_t offset, uint64_t n, uint64_t size) { return offset <= size && n <= size - offset; }
IoError out_of_range() { return IoError::make(IoErrorKind::InvalidInput, "Index out-of-range."); }
}  // namespace

// The shared lock lets several readers run at once while keeping a resize from changing the size
// under them.
std::string InMemoryBackend::debug() const {
  std::shared_lock g(lock_);
  return fmt::format("InMemoryBackend {{ len: {} }}", data_.size());
}

IoResult<uint64_t> InMemoryBackend::len() const {
  std::shared_lock g(lock_);
  return data_.size();
}

// Reads all of out or nothing. With 10 bytes stored, offset 8 and a 3-byte span fail because only
// 2 bytes remain, while an empty span at offset 10 succeeds.
IoResult<void> InMemoryBackend::read(uint64_t offset, std::span<uint8_t> out) const {
  std::shared_lock g(lock_);
  if (!in_bounds(offset, out.size(), data_.size())) return std::unexpected(out_of_range());
  if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
  return {};
}

IoResult<void> InMemoryBackend::set_len(uint64_t len) {
  std::unique_lock g(lock_);
  // Without this check, resize would throw std::length_error for such a length, which the handler
  // below does not catch.
  if (len > data_.max_size()) return std::unexpected(out_of_range());
  try {
    // Growth fills the new bytes with zero; shrinking discards the tail.
    data_.resize(len, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::make(IoErrorKind::Other, "out of memory"));
  }
  return {};
}

IoResult<void> InMemoryBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  std::unique_lock g(lock_);
  if (!in_bounds(offset, data.size(), data_.size())) return std::unexpected(out_of_range());
  // The exclusive lock is needed although the size stays the same, because read copies these bytes
  // under the shared lock.
  if (!data.empty()) std::memcpy(data_.data() + offset, data.data(), data.size());
  return {};
}

}  // namespace vorn::tree_store::page_store
