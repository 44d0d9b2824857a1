// Left-right concurrency control: two copies of a structure, readers on one without locks or waiting, the writer
// changing the other and swapping, then waiting for readers to leave the old copy before changing it too.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

namespace pemu_base {

namespace detail {
// A thread reads through a slot of its own while one is free (so its arrival is one store and its departure a
// plain release store, on a line no other reader writes); threads beyond kOwnedSlots share one counted slot.
inline constexpr std::size_t kOwnedSlots = 64;
inline constexpr std::size_t kSharedSlot = kOwnedSlots;
inline constexpr std::size_t kNoSlot = ~std::size_t{0};
inline thread_local std::size_t t_slot = kNoSlot;  // constant-initialised: no guard on the read path
// Claims a free owned slot (or the shared one) for this thread; the slot is freed when the thread ends.
std::size_t assign_slot();
inline std::size_t this_thread_slot() {
  const std::size_t s = t_slot;
  return s != kNoSlot ? s : assign_slot();
}
}  // namespace detail

template <class T>
class LeftRight {
 public:
  LeftRight() = default;
  LeftRight(const LeftRight&) = delete;
  LeftRight& operator=(const LeftRight&) = delete;

  // Runs f on the current copy. Never blocks; f must not call write on this object.
  template <class F>
  decltype(auto) read(F&& f) const {
    const std::size_t slot = detail::this_thread_slot();
    const int vi = version_.load(std::memory_order_seq_cst);
    std::atomic<std::int64_t>& count = indicators_[vi][slot].count;
    if (slot == detail::kSharedSlot) {
      count.fetch_add(1, std::memory_order_seq_cst);
      struct Depart {
        std::atomic<std::int64_t>& c;
        ~Depart() { c.fetch_sub(1, std::memory_order_seq_cst); }
      } depart{count};
      return std::forward<F>(f)(copies_[current_.load(std::memory_order_seq_cst)]);
    }
    // Only this thread writes its owned slot, so a load and a store stand in for the read-modify-writes. The
    // seq_cst store orders the arrival before the load of current_ (the writer does the mirror image).
    const std::int64_t before = count.load(std::memory_order_relaxed);
    count.store(before + 1, std::memory_order_seq_cst);
    struct Depart {
      std::atomic<std::int64_t>& c;
      std::int64_t before;
      ~Depart() { c.store(before, std::memory_order_release); }
    } depart{count, before};
    return std::forward<F>(f)(copies_[current_.load(std::memory_order_seq_cst)]);
  }

  // Applies f to both copies, one after the other; f must make the same change each time.
  // requires: one writer at a time (the owner serialises writers with its own mutex).
  template <class F>
  void write(F&& f) {
    const int old = current_.load(std::memory_order_seq_cst);
    f(copies_[1 - old]);
    current_.store(1 - old, std::memory_order_seq_cst);
    // Readers that arrived before the swap may still be in the old copy; wait for both read indicators to empty,
    // switching the version in between so that new arrivals cannot keep the wait going.
    const int prev = version_.load(std::memory_order_seq_cst);
    wait_empty(1 - prev);
    version_.store(1 - prev, std::memory_order_seq_cst);
    wait_empty(prev);
    f(copies_[old]);
  }

  // The writer's view; both copies are equal outside write. requires: called by the (single) writer.
  const T& writer_view() const { return copies_[current_.load(std::memory_order_seq_cst)]; }

 private:
  struct alignas(64) Slot {
    std::atomic<std::int64_t> count{0};
  };

  void wait_empty(int vi) const {
    for (const Slot& s : indicators_[vi])
      while (s.count.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

  // The two words every reader loads sit on a line of their own, away from the copies the writer changes.
  alignas(64) std::atomic<int> current_{0};
  std::atomic<int> version_{0};
  alignas(64) T copies_[2];
  mutable std::array<std::array<Slot, detail::kOwnedSlots + 1>, 2> indicators_{};
};

}  // namespace pemu_base
