// Least-recently-used map from page offset to value with a second chance, the container of each cache stripe.
//
// Not synchronised: the owning stripe's lock is held exclusively for insert, remove, pop and clear. `lookup`
// may run under a shared lock; it writes only the entry's atomic `recently_used` mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace vorn::tree_store::page_store {

// Entries live in one flat open-addressing table (linear probing, backward-shift removal), so a lookup is one
// probe sequence through adjacent slots. A pointer handed out by lookup or peek stays valid until the next
// insert, remove, pop or clear.
template <class T>
class LRUCache {
 public:
  LRUCache() = default;
  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // Returns the previous value when the key was present; that entry keeps its place and loses its mark.
  std::optional<T> insert(uint64_t key, T value) {
    if (Slot* s = find(key)) {
      s->recently_used.store(false, std::memory_order_relaxed);
      std::swap(s->value, value);
      return std::optional<T>(std::move(value));
    }
    if ((size_ + 1) * 8 > slots_.size() * 5) grow();
    const uint32_t g = next_generation_++;
    place(key, std::move(value), g, false);
    queue_.emplace_back(key, g);
    return std::nullopt;
  }

  // The entry, marked recently used; null when absent.
  T* lookup(uint64_t key) {
    Slot* s = find(key);
    if (!s) return nullptr;
    s->recently_used.store(true, std::memory_order_relaxed);
    return &s->value;
  }
  const T* lookup(uint64_t key) const {
    const Slot* s = find(key);
    if (!s) return nullptr;
    s->recently_used.store(true, std::memory_order_relaxed);
    return &s->value;
  }
  // The entry without marking it.
  T* peek(uint64_t key) {
    Slot* s = find(key);
    return s ? &s->value : nullptr;
  }

  std::optional<T> remove(uint64_t key) {
    Slot* s = find(key);
    if (!s) return std::nullopt;
    std::optional<T> out(std::move(s->value));
    erase_slot(static_cast<size_t>(s - slots_.data()));
    if (queue_.size() > 2 * size_) {
      for (int step = 0; step < 2 && !queue_.empty(); ++step) {
        auto [k, g] = queue_.front();
        queue_.pop_front();
        Slot* live = find(k);
        if (live && live->generation == g) {
          live->recently_used.store(false, std::memory_order_relaxed);
          queue_.emplace_back(k, g);
        }
      }
    }
    return out;
  }

  // Removes and returns the entry chosen for eviction; a recently used entry is passed over once.
  std::optional<std::pair<uint64_t, T>> pop_lowest_priority() {
    if (size_ == 0) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      auto [k, g] = queue_.front();
      queue_.pop_front();
      Slot* s = find(k);
      if (!s || s->generation != g) continue;
      bool expected = true;
      if (s->recently_used.compare_exchange_strong(expected, false, std::memory_order_relaxed)) {
        queue_.emplace_back(k, g);
        continue;
      }
      std::pair<uint64_t, T> out(k, std::move(s->value));
      erase_slot(static_cast<size_t>(s - slots_.data()));
      return out;
    }
    return std::nullopt;
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
    shift_ = 64;
    queue_.clear();
    queue_.shrink_to_fit();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t queue_size() const { return queue_.size(); }

  // Visits every entry in table order. The visitor may change the value but not the cache.
  template <class F>
  void for_each(F&& f) {
    for (Slot& s : slots_)
      if (s.used) f(s.key, s.value);
  }

  // For tests: the next generation number.
  void set_next_generation(uint32_t g) { next_generation_ = g; }

 private:
  struct Slot {
    uint64_t key = 0;
    T value{};
    uint32_t generation = 0;
    mutable std::atomic<bool> recently_used{false};
    bool used = false;

    Slot() = default;
    // Moves carry the mark along; only the owner's exclusive lock moves slots.
    Slot(Slot&& o) noexcept
        : key(o.key), value(std::move(o.value)), generation(o.generation),
          recently_used(o.recently_used.load(std::memory_order_relaxed)), used(o.used) {}
    Slot& operator=(Slot&& o) noexcept {
      key = o.key;
      value = std::move(o.value);
      generation = o.generation;
      recently_used.store(o.recently_used.load(std::memory_order_relaxed), std::memory_order_relaxed);
      used = o.used;
      return *this;
    }
  };

  size_t mask() const { return slots_.size() - 1; }
  // Fibonacci hashing: the top bits of the product, so page-aligned offsets spread over the whole table.
  size_t home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

  Slot* find(uint64_t key) {
    return const_cast<Slot*>(static_cast<const LRUCache*>(this)->find(key));
  }
  const Slot* find(uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s;
    }
  }

  // requires: the key is absent and a free slot exists.
  void place(uint64_t key, T value, uint32_t generation, bool mark) {
    size_t i = home(key);
    while (slots_[i].used) i = (i + 1) & mask();
    Slot& s = slots_[i];
    s.key = key;
    s.value = std::move(value);
    s.generation = generation;
    s.recently_used.store(mark, std::memory_order_relaxed);
    s.used = true;
    ++size_;
  }

  // Backward shift: later members of the cluster move into the hole when their home allows it.
  void erase_slot(size_t hole) {
    for (size_t j = (hole + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
      const size_t h = home(slots_[j].key);
      if (((j - h) & mask()) >= ((j - hole) & mask())) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    Slot& s = slots_[hole];
    s.value = T{};
    s.used = false;
    s.recently_used.store(false, std::memory_order_relaxed);
    --size_;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t cap = old.empty() ? 16 : old.size() * 2;
    slots_ = std::vector<Slot>(cap);
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
    size_ = 0;
    for (Slot& s : old)
      if (s.used) place(s.key, std::move(s.value), s.generation, s.recently_used.load(std::memory_order_relaxed));
  }

  std::deque<std::pair<uint64_t, uint32_t>> queue_;
  std::vector<Slot> slots_;
  size_t size_ = 0;
  unsigned shift_ = 64;
  uint32_t next_generation_ = 0;
};

}  // namespace vorn::tree_store::page_store
