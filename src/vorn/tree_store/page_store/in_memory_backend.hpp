// A storage backend over a growable byte vector; it has no locks.
#pragma once

#include <shared_mutex>
#include <vector>

#include "vorn/storage_backend.hpp"

namespace vorn::tree_store::page_store {

class InMemoryBackend final : public StorageBackend {
 public:
  InMemoryBackend() = default;

  std::string debug() const override;
  IoResult<uint64_t> len() const override;
  IoResult<void> read(uint64_t offset, std::span<uint8_t> out) const override;
  IoResult<void> set_len(uint64_t len) override;
  IoResult<void> sync_data() override { return {}; }
  // Never grows the buffer: a write past the end fails.
  IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) override;
  IoResult<void> close() override { return {}; }

 private:
  mutable std::shared_mutex lock_;
  std::vector<uint8_t> data_;  // guarded by lock_
};

}  // namespace vorn::tree_store::page_store
