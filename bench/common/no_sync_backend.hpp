// A storage backend for benchmarks run with durability off: forwards everything but sync requests, which it
// answers at once.
#pragma once

#include <memory>
#include <string>

#include "vorn/storage_backend.hpp"

namespace bench {

// Owns the wrapped backend and dereferences it without a check, so `inner` must not be null.
class NoSyncBackend final : public vorn::StorageBackend {
 public:
  explicit NoSyncBackend(std::unique_ptr<vorn::StorageBackend> inner) : inner_(std::move(inner)) {}
  std::string debug() const override { return "NoSync(" + inner_->debug() + ")"; }
  vorn::IoResult<uint64_t> len() const override { return inner_->len(); }
  vorn::IoResult<void> read(uint64_t offset, std::span<uint8_t> out) const override {
    return inner_->read(offset, out);
  }
  vorn::IoResult<void> set_len(uint64_t len) override { return inner_->set_len(len); }
  // Reports success without reaching inner_, so a commit that waits for its sync goes on at once.
  // Data already written may still sit in the operating system's cache, and a power failure can
  // lose it.
  vorn::IoResult<void> sync_data() override { return {}; }
  vorn::IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override {
    return inner_->write(offset, data);
  }
  vorn::IoResult<void> close() override { return inner_->close(); }
  // Locks still reach the real backend, so its protection against a second opener stays as it was.
  vorn::LockResult<bool> try_lock_range(const vorn::LockRange& r) override { return inner_->try_lock_range(r); }
  vorn::LockResult<void> unlock_range(const vorn::LockRange& r) override { return inner_->unlock_range(r); }

 private:
  std::unique_ptr<vorn::StorageBackend> inner_;
};

}  // namespace bench
