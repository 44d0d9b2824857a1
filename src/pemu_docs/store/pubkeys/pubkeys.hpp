// The public-key cache: validated Ed25519 keys of namespaces and authors by their 32 bytes, bounded, least
// recently used out first, shared between holders on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "pemu_docs/sync.hpp"

namespace pemu::docs::store::pubkeys {

class MemPublicKeyStore final : public PublicKeyStore {
 public:
  static constexpr size_t kDefaultCapacity = 4096;
  explicit MemPublicKeyStore(size_t capacity = kDefaultCapacity);

  // A cached key, or the bytes parsed as PublicKey::from_bytes does; a key that does not parse is never cached.
  std::expected<pemu_base::PublicKey, pemu_base::KeyParsingError> public_key(std::span<const uint8_t, 32> id) override;

  size_t size() const;
  size_t capacity() const { return capacity_; }
  // Lookups that parsed the bytes (misses), for tests.
  size_t parses() const;

 private:
  struct BytesHash {
    size_t operator()(const std::array<uint8_t, 32>& b) const;
  };
  using Order = std::list<std::array<uint8_t, 32>>;  // most recently used first
  struct Slot {
    pemu_base::PublicKey key;
    Order::iterator position;
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  Order order_;                                                         // guarded by mu_
  std::unordered_map<std::array<uint8_t, 32>, Slot, BytesHash> slots_;  // guarded by mu_
  size_t parses_ = 0;                                                   // guarded by mu_
};

}  // namespace pemu::docs::store::pubkeys
