// Default lock operations of the storage backend and the lock range helpers.
#include "vorn/storage_backend.hpp"

#include <fmt/format.h>

namespace vorn {

namespace {
// Gives lock ranges a text form and a hash, and supplies the behaviour a backend inherits when it
// overrides only the pure virtual operations. Vectored writes then go through the backend's own
// `write`, while the lock operations report Unsupported. For example, the range 0..10 prints as
// "(Included(0), Excluded(10))".
std::string bound_debug(const LockBound& b) {
  switch (b.kind) {
    case LockBound::Kind::Included: return fmt::format("Included({})", b.value);
    case LockBound::Kind::Excluded: return fmt::format("Excluded({})", b.value);
    case LockBound::Kind::Unbounded: break;
  }
  return "Unbounded";
}
}  // namespace

std::string LockRange::debug() const { return fmt::format("({}, {})", bound_debug(start), bound_debug(end)); }

size_t LockRangeHash::operator()(const LockRange& r) const noexcept {
  auto mix = [](uint64_t h, uint64_t v) { return (h ^ v) * 0x9E3779B97F4A7C15ull; };
  uint64_t h = 0;
  h = mix(h, static_cast<uint64_t>(r.start.kind));
  // Equality ignores the value of an unbounded bound, so the hash replaces it with 0; otherwise
  // equal ranges could hash differently.
  h = mix(h, r.start.kind == LockBound::Kind::Unbounded ? 0 : r.start.value);
  h = mix(h, static_cast<uint64_t>(r.end.kind));
  h = mix(h, r.end.kind == LockBound::Kind::Unbounded ? 0 : r.end.value);
  return static_cast<size_t>(h ^ (h >> 29));
}

IoResult<void> StorageBackend::write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  for (const auto& part : parts) {
    if (auto r = write(offset, part); !r) return r;
    // Each part starts where the previous one ended: parts of 100 and 50 bytes at offset 4096 go
    // to 4096 and 4196. An empty list writes nothing and succeeds.
    offset += part.size();
  }
  return {};
}

LockResult<bool> StorageBackend::try_lock_range(const LockRange&) { return std::unexpected(BackendError::Unsupported); }
LockResult<bool> StorageBackend::try_lock_shared_range(const LockRange&) {
  return std::unexpected(BackendError::Unsupported);
}
LockResult<void> StorageBackend::lock_range(const LockRange&) { return std::unexpected(BackendError::Unsupported); }
LockResult<void> StorageBackend::lock_shared_range(const LockRange&) {
  return std::unexpected(BackendError::Unsupported);
}
LockResult<void> StorageBackend::unlock_range(const LockRange&) { return std::unexpected(BackendError::Unsupported); }
LockResult<bool> StorageBackend::query_lock_range(const LockRange&) {
  return std::unexpected(BackendError::Unsupported);
}

}  // namespace vorn
