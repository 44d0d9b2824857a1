// Left-right concurrency control: two copies of a structure, readers on one without locks, read-modify-writes or
// waiting, the writer changing the other and swapping, then waiting for readers to leave the old copy before
// changing it too.
//
// A reader announces the copy it reads in a slot of its own (one cache line, written only by its thread), then
// checks that the copy is still current. The store-then-load order this needs is paid by the writer: it runs a
// process-wide memory barrier (membarrier) after each swap, so the reader's side is a compiler barrier only.
// Where membarrier is unavailable both sides use a full fence instead.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

namespace pemu_base {

namespace detail {
// A thread reads through a slot of its own while one is free; threads beyond kOwnedSlots share one counted slot.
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
// Whether this process may use the writer-side barrier (registered on first call).
bool asymmetric_barriers_available();
// The writer's half: a full barrier on every running thread of the process (or, without asymmetric barriers, a
// full fence on this one).
void heavy_barrier(bool asymmetric);
// The reader's half of the same pairing.
inline void light_barrier(bool asymmetric) {
  if (asymmetric)
    std::atomic_signal_fence(std::memory_order_seq_cst);
  else
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
}  // namespace detail

template <class T>
class LeftRight {
 public:
  LeftRight() = default;
  LeftRight(const LeftRight&) = delete;
  LeftRight& operator=(const LeftRight&) = delete;

  // Runs f on the current copy. Never blocks; f must not call write on this object. A read nested in f reads
  // the same copy as the read around it.
  template <class F>
  decltype(auto) read(F&& f) const {
    const std::size_t slot = detail::this_thread_slot();
    if (slot == detail::kSharedSlot) return read_shared(std::forward<F>(f));
    std::atomic<int>& in = readers_[slot].in;
    int held = in.load(std::memory_order_relaxed);  // only this thread writes its slot
    if (held != 0) return std::forward<F>(f)(copies_[held - 1]);  // nested: the outer read protects the copy
    int vi = current_.load(std::memory_order_acquire);
    for (;;) {
      // Release: an earlier read of a copy stays ahead of this store, which the writer may read instead of
      // the departure that follows that read.
      in.store(vi + 1, std::memory_order_release);
      detail::light_barrier(asymmetric_);
      const int now = current_.load(std::memory_order_acquire);
      if (now == vi) break;
      vi = now;  // swapped meanwhile: announce the new copy instead
    }
    struct Depart {
      std::atomic<int>& in;
      ~Depart() { in.store(0, std::memory_order_release); }
    } depart{in};
    return std::forward<F>(f)(copies_[vi]);
  }

  // Applies f to both copies, one after the other; f must make the same change each time.
  // requires: one writer at a time (the owner serialises writers with its own mutex).
  template <class F>
  void write(F&& f) {
    const int old = current_.load(std::memory_order_relaxed);
    f(copies_[1 - old]);
    current_.store(1 - old, std::memory_order_seq_cst);
    // After the barrier every reader either shows its announcement of the old copy here or sees the swap.
    detail::heavy_barrier(asymmetric_);
    for (const Slot& s : readers_)
      while (s.in.load(std::memory_order_acquire) == old + 1) std::this_thread::yield();
    while (shared_[old].count.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    f(copies_[old]);
  }

  // The writer's view; both copies are equal outside write. requires: called by the (single) writer.
  const T& writer_view() const { return copies_[current_.load(std::memory_order_relaxed)]; }

 private:
  struct alignas(64) Slot {
    std::atomic<int> in{0};  // 0: not reading; otherwise 1 + the copy being read
  };
  struct alignas(64) Count {
    std::atomic<std::int64_t> count{0};
  };

  // The shared slot counts readers per copy with read-modify-writes, which order like full fences.
  template <class F>
  decltype(auto) read_shared(F&& f) const {
    int vi = current_.load(std::memory_order_seq_cst);
    for (;;) {
      shared_[vi].count.fetch_add(1, std::memory_order_seq_cst);
      const int now = current_.load(std::memory_order_seq_cst);
      if (now == vi) break;
      shared_[vi].count.fetch_sub(1, std::memory_order_release);
      vi = now;
    }
    struct Depart {
      std::atomic<std::int64_t>& c;
      ~Depart() { c.fetch_sub(1, std::memory_order_release); }
    } depart{shared_[vi].count};
    return std::forward<F>(f)(copies_[vi]);
  }

  const bool asymmetric_ = detail::asymmetric_barriers_available();
  // The word every reader loads sits on a line of its own, away from the copies the writer changes.
  alignas(64) std::atomic<int> current_{0};
  alignas(64) T copies_[2]{};
  mutable std::array<Slot, detail::kOwnedSlots> readers_{};
  mutable std::array<Count, 2> shared_{};
};

}  // namespace pemu_base
