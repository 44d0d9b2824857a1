// Least-recently-used map from page offset to value with a second chance, the container of each cache stripe.
//
// Not synchronised: the owning stripe's lock is held exclusively for insert, remove, pop and clear. `lookup`
// may run under a shared lock; it writes only the entry's atomic `recently_used` mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vorn::tree_store::page_store {

// A fixed, unseeded multiplicative hash of a page offset.
struct OffsetHash {
  size_t operator()(uint64_t key) const noexcept {
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

template <class T>
class LRUCache {
 public:
  struct Entry {
    T value;
    mutable std::atomic<bool> recently_used{false};
    uint32_t generation = 0;
    Entry(T v, uint32_t g) : value(std::move(v)), generation(g) {}
  };

  // Returns the previous value when the key was present; that entry keeps its place and loses its mark.
  std::optional<T> insert(uint64_t key, T value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second.recently_used.store(false, std::memory_order_relaxed);
      std::swap(it->second.value, value);
      return std::optional<T>(std::move(value));
    }
    uint32_t g = next_generation_++;
    map_.try_emplace(key, std::move(value), g);
    queue_.emplace_back(key, g);
    return std::nullopt;
  }

  // The entry, marked recently used; null when absent.
  T* lookup(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.recently_used.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }
  const T* lookup(uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.recently_used.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }
  // The entry without marking it.
  T* peek(uint64_t key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }

  std::optional<T> remove(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<T> out(std::move(it->second.value));
    map_.erase(it);
    if (queue_.size() > 2 * map_.size()) {
      for (int step = 0; step < 2 && !queue_.empty(); ++step) {
        auto [k, g] = queue_.front();
        queue_.pop_front();
        auto live = map_.find(k);
        if (live != map_.end() && live->second.generation == g) {
          live->second.recently_used.store(false, std::memory_order_relaxed);
          queue_.emplace_back(k, g);
        }
      }
    }
    return out;
  }

  // Removes and returns the entry chosen for eviction; a recently used entry is passed over once.
  std::optional<std::pair<uint64_t, T>> pop_lowest_priority() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      auto [k, g] = queue_.front();
      queue_.pop_front();
      auto it = map_.find(k);
      if (it == map_.end() || it->second.generation != g) continue;
      bool expected = true;
      if (it->second.recently_used.compare_exchange_strong(expected, false, std::memory_order_relaxed)) {
        queue_.emplace_back(k, g);
        continue;
      }
      std::pair<uint64_t, T> out(k, std::move(it->second.value));
      map_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  void clear() {
    map_.clear();
    map_.rehash(0);
    queue_.clear();
    queue_.shrink_to_fit();
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  size_t queue_size() const { return queue_.size(); }

  // Visits every entry in map order.
  template <class F>
  void for_each(F&& f) {
    for (auto& [k, e] : map_) f(k, e.value);
  }

  // For tests: the next generation number.
  void set_next_generation(uint32_t g) { next_generation_ = g; }

 private:
  std::deque<std::pair<uint64_t, uint32_t>> queue_;
  std::unordered_map<uint64_t, Entry, OffsetHash> map_;
  uint32_t next_generation_ = 0;
};

}  // namespace vorn::tree_store::page_store
