// The key cache: a hash index over a recency list, under one mutex.
#include "pemu_relay/key_cache.hpp"

#include <list>
#include <mutex>
#include <unordered_map>

#include "base/endian.hpp"

namespace pemu::relay {

namespace {
struct KeyHash {
  std::size_t operator()(const EndpointIdBytes& k) const { return base::endian::load_le<std::uint64_t>(k.data()); }
};
}  // namespace

struct KeyCache::Set {
  explicit Set(std::size_t cap) : capacity(cap) { index.reserve(cap); }
  const std::size_t capacity;
  mutable std::mutex mu;
  // Most recently used first. Invariant: index holds exactly the keys of `recency`, at most `capacity` of them.
  std::list<EndpointIdBytes> recency;
  std::unordered_map<EndpointIdBytes, std::list<EndpointIdBytes>::iterator, KeyHash> index;
};

KeyCache::KeyCache(std::size_t capacity, Parser parse)
    : parse_(parse), set_(capacity == 0 ? nullptr : std::make_shared<Set>(capacity)) {}

std::expected<EndpointIdBytes, KeyParsingError> KeyCache::key_from_slice(std::span<const std::uint8_t> bytes) const {
  if (!set_ || bytes.size() != 32) return parse_(bytes);
  EndpointIdBytes key;
  std::copy(bytes.begin(), bytes.end(), key.begin());

  std::lock_guard lock(set_->mu);
  if (auto it = set_->index.find(key); it != set_->index.end()) {
    set_->recency.splice(set_->recency.begin(), set_->recency, it->second);
    return key;
  }
  auto parsed = parse_(bytes);
  if (!parsed) return parsed;
  if (set_->recency.size() >= set_->capacity) {
    // Reuse the least recently used node for the new key.
    auto last = std::prev(set_->recency.end());
    set_->index.erase(*last);
    *last = key;
    set_->recency.splice(set_->recency.begin(), set_->recency, last);
  } else {
    set_->recency.push_front(key);
  }
  set_->index.emplace(key, set_->recency.begin());
  return key;
}

std::size_t KeyCache::capacity() const { return set_ ? set_->capacity : 0; }

std::size_t KeyCache::size() const {
  if (!set_) return 0;
  std::lock_guard lock(set_->mu);
  return set_->index.size();
}

bool KeyCache::contains(const EndpointIdBytes& key) const {
  if (!set_) return false;
  std::lock_guard lock(set_->mu);
  return set_->index.contains(key);
}

}  // namespace pemu::relay
