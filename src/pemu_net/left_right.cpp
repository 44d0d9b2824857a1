// Read-indicator stripes of the left-right maps.
#include "pemu_net/left_right.hpp"

namespace pemu::net::detail {

std::size_t assign_stripe() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kReadStripes;
}

}  // namespace pemu::net::detail
