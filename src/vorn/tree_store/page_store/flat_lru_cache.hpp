// The page caches' container: a least-recently-used map from page offset to value with a second chance, over an
// open-addressing table (linear probing, backward-shift removal), so that a lookup is one probe sequence.
//
// Not synchronised: the owning stripe's lock is held
// exclusively for insert, remove, pop and clear. `lookup` may run under a shared lock; it writes only the slot's
// atomic `recently_used` mark. A pointer returned by lookup/peek is valid until the next insert, remove, pop or
// clear.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorn::tree_store::page_store {

// No view kept beside the value.
struct NoSlotView {};

// `View` (when not NoSlotView) computes, from a value, something kept in the slot beside it, refreshed whenever
// the value changes: a lookup can read it without touching the value's own memory.
namespace flat_lru_detail {
struct Empty {};
template <class T, class View>
struct ViewOf {
  using type = std::invoke_result_t<View, const T&>;
};
template <class T>
struct ViewOf<T, NoSlotView> {
  using type = Empty;
};
}  // namespace flat_lru_detail

template <class T, class View = NoSlotView>
class FlatLRUCache {
  static constexpr bool has_view = !std::is_same_v<View, NoSlotView>;
  using ViewType = typename flat_lru_detail::ViewOf<T, View>::type;

 public:
  FlatLRUCache() = default;
  FlatLRUCache(const FlatLRUCache&) = delete;
  FlatLRUCache& operator=(const FlatLRUCache&) = delete;

  // Returns the previous value when the key was present; that entry keeps its place and loses its mark.
  std::optional<T> insert(uint64_t key, T value) {
    if (Slot* s = find(key)) {
      s->recently_used.store(false, std::memory_order_relaxed);
      std::swap(s->value, value);
      refresh(*s);
      return std::optional<T>(std::move(value));
    }
    if ((size_ + 1) * 4 > capacity_ * 3) grow();
    const uint32_t g = next_generation_++;
    place(key, std::move(value), g, false);
    ++size_;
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
  // The entry and its view, marked recently used; null when absent.
  const T* lookup_with_view(uint64_t key, ViewType& view) const
    requires has_view
  {
    const Slot* s = find(key);
    if (!s) return nullptr;
    s->recently_used.store(true, std::memory_order_relaxed);
    view = s->view;
    return &s->value;
  }
  T* lookup_with_view(uint64_t key, ViewType& view)
    requires has_view
  {
    Slot* s = find(key);
    if (!s) return nullptr;
    s->recently_used.store(true, std::memory_order_relaxed);
    view = s->view;
    return &s->value;
  }
  // Replaces the value of a present entry, which keeps its place and is marked recently used (as by lookup),
  // and returns the old one; absent (nothing done) when the key is. With a view, values change through insert
  // and exchange only (never through a pointer from lookup), so that the view stays that of the value.
  std::optional<T> exchange(uint64_t key, T value) {
    Slot* s = find(key);
    if (!s) return std::nullopt;
    s->recently_used.store(true, std::memory_order_relaxed);
    std::swap(s->value, value);
    refresh(*s);
    return std::optional<T>(std::move(value));
  }
  // The entry without marking it.
  T* peek(uint64_t key) {
    Slot* s = find(key);
    return s ? &s->value : nullptr;
  }

  // Puts a present entry first in the eviction order, without its mark; false when absent.
  bool demote(uint64_t key) {
    Slot* s = find(key);
    if (!s) return false;
    s->recently_used.store(false, std::memory_order_relaxed);
    s->generation = next_generation_++;
    queue_.emplace_front(key, s->generation);
    return true;
  }

  std::optional<T> remove(uint64_t key) {
    Slot* s = find(key);
    if (!s) return std::nullopt;
    std::optional<T> out(std::move(s->value));
    erase(s);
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
      erase(s);
      return out;
    }
    return std::nullopt;
  }

  void clear() {
    slots_.reset();
    capacity_ = 0;
    shift_ = 64;
    size_ = 0;
    queue_.clear();
    queue_.shrink_to_fit();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t queue_size() const { return queue_.size(); }

  // Visits every entry in slot order.
  template <class F>
  void for_each(F&& f) {
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].used) f(slots_[i].key, slots_[i].value);
  }

  // For tests: the next generation number.
  void set_next_generation(uint32_t g) { next_generation_ = g; }

 private:
  struct Slot {
    uint64_t key = 0;
    T value{};
    [[no_unique_address]] ViewType view{};
    uint32_t generation = 0;
    mutable std::atomic<bool> recently_used{false};
    bool used = false;
  };

  static void refresh(Slot& s) {
    if constexpr (has_view) s.view = View{}(s.value);
  }

  // Fibonacci hashing: the top bits of the product, so keys that are multiples of the page size spread out.
  size_t home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

  Slot* find(uint64_t key) const {
    if (size_ == 0) return nullptr;
    const size_t mask = capacity_ - 1;
    for (size_t i = home(key);; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s;
    }
  }

  // requires: the key is absent and a free slot exists.
  void place(uint64_t key, T value, uint32_t generation, bool mark) {
    const size_t mask = capacity_ - 1;
    size_t i = home(key);
    while (slots_[i].used) i = (i + 1) & mask;
    Slot& s = slots_[i];
    s.key = key;
    s.value = std::move(value);
    refresh(s);
    s.generation = generation;
    s.recently_used.store(mark, std::memory_order_relaxed);
    s.used = true;
  }

  // Backward-shift deletion: later members of the probe run move up, so no tombstones are left.
  void erase(Slot* victim) {
    const size_t mask = capacity_ - 1;
    size_t hole = static_cast<size_t>(victim - slots_.get());
    for (size_t i = (hole + 1) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) break;
      const size_t h = home(s.key);
      // s may fill the hole when its home does not lie cyclically in (hole, i].
      if (((i - h) & mask) >= ((i - hole) & mask)) {
        Slot& d = slots_[hole];
        d.key = s.key;
        d.value = std::move(s.value);
        d.view = s.view;
        d.generation = s.generation;
        d.recently_used.store(s.recently_used.load(std::memory_order_relaxed), std::memory_order_relaxed);
        hole = i;
      }
    }
    Slot& d = slots_[hole];
    d.value = T{};
    d.view = ViewType{};
    d.used = false;
    d.recently_used.store(false, std::memory_order_relaxed);
    --size_;
  }

  void grow() {
    const size_t old_capacity = capacity_;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    capacity_ = old_capacity ? old_capacity * 2 : 16;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity_));
    slots_ = std::make_unique<Slot[]>(capacity_);
    for (size_t i = 0; i < old_capacity; ++i)
      if (old[i].used)
        place(old[i].key, std::move(old[i].value), old[i].generation,
              old[i].recently_used.load(std::memory_order_relaxed));
  }

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
  std::deque<std::pair<uint64_t, uint32_t>> queue_;
  uint32_t next_generation_ = 0;
};

}  // namespace vorn::tree_store::page_store
