// The key cache: a hash index over a recency list, under one mutex.
#include "pemu_relay/key_cache.hpp"

#include <atomic>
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

  // The front of `recency`, readable without the mutex under a sequence lock: a run of frames from one sender
  // hits here. Odd sequence numbers mean "no key" or "being written".
  std::atomic<std::uint32_t> seq{1};
  std::array<std::atomic<std::uint64_t>, 4> front{};

  // requires: mu is held and `key` is the front of `recency`.
  void publish_front(const EndpointIdBytes& key) {
    std::uint32_t s = seq.load(std::memory_order_relaxed);
    if ((s & 1) == 0) seq.store(++s, std::memory_order_relaxed);
    // Release stores keep the odd sequence number ahead of the new words.
    for (std::size_t i = 0; i < 4; ++i)
      front[i].store(base::endian::load_le<std::uint64_t>(key.data() + 8 * i), std::memory_order_release);
    seq.store(s + 1, std::memory_order_release);
  }

  bool is_front(std::span<const std::uint8_t> key) const {
    const std::uint32_t s1 = seq.load(std::memory_order_acquire);
    if (s1 & 1) return false;
    // Acquire loads keep the second look at the sequence number behind the words.
    bool same = true;
    for (std::size_t i = 0; i < 4; ++i)
      same &= front[i].load(std::memory_order_acquire) == base::endian::load_le<std::uint64_t>(key.data() + 8 * i);
    return same && seq.load(std::memory_order_relaxed) == s1;
  }
};

KeyCache::KeyCache(std::size_t capacity, Parser parse)
    : parse_(parse), set_(capacity == 0 ? nullptr : std::make_shared<Set>(capacity)) {}

std::expected<EndpointIdBytes, KeyParsingError> KeyCache::key_from_slice(std::span<const std::uint8_t> bytes) const {
  if (!set_ || bytes.size() != 32) return parse_(bytes);
  EndpointIdBytes key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  if (set_->is_front(bytes)) return key;  // already the most recently used: nothing to move

  std::lock_guard lock(set_->mu);
  if (auto it = set_->index.find(key); it != set_->index.end()) {
    set_->recency.splice(set_->recency.begin(), set_->recency, it->second);
    set_->publish_front(key);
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
  set_->publish_front(key);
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
