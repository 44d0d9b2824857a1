// Left-right concurrency control: two copies of a structure, readers on one without locks or waiting, the writer
// changing the other and swapping, then waiting for readers to leave the old copy before changing it too.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

namespace pemu::net {

namespace detail {
// Each thread arrives on its own stripe of the read indicator, so readers on different threads share no line.
inline constexpr std::size_t kReadStripes = 32;
inline constexpr std::size_t kNoStripe = ~std::size_t{0};
inline thread_local std::size_t t_stripe = kNoStripe;  // constant-initialised: no guard on the read path
std::size_t assign_stripe();
inline std::size_t this_thread_stripe() {
  const std::size_t s = t_stripe;
  return s != kNoStripe ? s : (t_stripe = assign_stripe());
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
    const std::size_t stripe = detail::this_thread_stripe();
    const int vi = version_.load(std::memory_order_seq_cst);
    indicators_[vi][stripe].count.fetch_add(1, std::memory_order_seq_cst);
    struct Depart {
      std::atomic<std::int64_t>& c;
      ~Depart() { c.fetch_sub(1, std::memory_order_seq_cst); }
    } depart{indicators_[vi][stripe].count};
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
  struct alignas(64) Stripe {
    std::atomic<std::int64_t> count{0};
  };

  void wait_empty(int vi) const {
    for (const Stripe& s : indicators_[vi])
      while (s.count.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

  // The two words every reader loads sit on a line of their own, away from the copies the writer changes.
  alignas(64) std::atomic<int> current_{0};
  std::atomic<int> version_{0};
  alignas(64) T copies_[2];
  mutable std::array<std::array<Stripe, detail::kReadStripes>, 2> indicators_{};
};

}  // namespace pemu::net
