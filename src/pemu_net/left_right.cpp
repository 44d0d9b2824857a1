// Read-indicator stripes of the left-right maps.
#include "pemu_net/left_right.hpp"

namespace pemu::net::detail {

std::size_t this_thread_stripe() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kReadStripes;
  return stripe;
}

}  // namespace pemu::net::detail
