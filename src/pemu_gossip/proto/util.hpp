// Small helpers of the gossip state machines: virtual time, a seeded generator and an insertion-ordered set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pemu_gossip::proto {

// Monotonic time as the driver gives it: a duration since its own start.
using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::nanoseconds;

// A seeded generator (xoshiro256**, state from splitmix64) with uniform integers, shuffles and choices.
class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto& s : s_) {
      seed += 0x9e3779b97f4a7c15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      s = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n); n must not be 0. Rejection keeps it unbiased.
  size_t below(size_t n) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t x;
    do x = next();
    while (x >= limit);
    return static_cast<size_t>(x % n);
  }
  template <class T>
  void shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(i)]);
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// A set that keeps insertion order and gives access by position. Swap removal moves the last element into the
// freed position; shift removal closes the gap.
template <class K>
class IndexSet {
 public:
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool contains(const K& k) const { return pos_.contains(k); }
  const K& operator[](size_t i) const { return items_[i]; }
  const std::vector<K>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  // Appends; false when already present.
  bool insert(const K& k) {
    if (pos_.contains(k)) return false;
    pos_.emplace(k, items_.size());
    items_.push_back(k);
    return true;
  }
  std::ptrdiff_t index_of(const K& k) const {
    auto it = pos_.find(k);
    return it == pos_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  bool swap_remove(const K& k) {
    auto it = pos_.find(k);
    if (it == pos_.end()) return false;
    swap_remove_index(it->second);
    return true;
  }
  K swap_remove_index(size_t i) {
    K k = items_[i];
    pos_.erase(k);
    if (i + 1 != items_.size()) {
      items_[i] = items_.back();
      pos_[items_[i]] = i;
    }
    items_.pop_back();
    return k;
  }
  K shift_remove_index(size_t i) {
    K k = items_[i];
    pos_.erase(k);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    for (size_t j = i; j < items_.size(); ++j) pos_[items_[j]] = j;
    return k;
  }
  void clear() {
    items_.clear();
    pos_.clear();
  }

 private:
  std::vector<K> items_;
  std::unordered_map<K, size_t> pos_;
};

}  // namespace pemu_gossip::proto
