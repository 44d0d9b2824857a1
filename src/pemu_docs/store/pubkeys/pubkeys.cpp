// The bounded public-key cache.
#include "pemu_docs/store/pubkeys/pubkeys.hpp"

#include <cstring>

namespace pemu::docs::store::pubkeys {

size_t MemPublicKeyStore::BytesHash::operator()(const std::array<uint8_t, 32>& b) const {
  size_t h;
  std::memcpy(&h, b.data(), sizeof h);  // public keys are uniformly spread
  return h;
}

MemPublicKeyStore::MemPublicKeyStore(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::expected<pemu_base::PublicKey, pemu_base::KeyParsingError> MemPublicKeyStore::public_key(
    std::span<const uint8_t, 32> id) {
  std::array<uint8_t, 32> k;
  std::ranges::copy(id, k.begin());
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(k); it != slots_.end()) {
      order_.splice(order_.begin(), order_, it->second.position);
      return it->second.key;
    }
    ++parses_;
  }
  // Parsed without the lock: two holders missing the same key both parse it and insert the same value.
  auto parsed = pemu_base::PublicKey::from_bytes(id);
  if (!parsed) return parsed;
  std::lock_guard lock(mu_);
  if (auto it = slots_.find(k); it != slots_.end()) {
    order_.splice(order_.begin(), order_, it->second.position);
    return it->second.key;
  }
  order_.push_front(k);
  slots_.emplace(k, Slot{*parsed, order_.begin()});
  while (slots_.size() > capacity_) {
    slots_.erase(order_.back());
    order_.pop_back();
  }
  return *parsed;
}

size_t MemPublicKeyStore::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

size_t MemPublicKeyStore::parses() const {
  std::lock_guard lock(mu_);
  return parses_;
}

}  // namespace pemu::docs::store::pubkeys
