// The node's clock.
#include "dovecask_node/clock.hpp"

#include <limits>

namespace dovecask::node {

// Turns a system clock time into whole milliseconds in two steps: since_epoch splits it into
// seconds and nanoseconds, or gives nothing for a negative time, and epoch_ms joins the parts with
// overflow checks that saturate where plain arithmetic would wrap.
uint64_t epoch_ms(std::optional<SinceEpoch> reading) {
  if (!reading) return 0;
  uint64_t ms;
  if (__builtin_mul_overflow(reading->secs, uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, uint64_t{reading->nanos / 1'000'000u}, &ms))
    return std::numeric_limits<uint64_t>::max();
  return ms;
}

std::optional<SinceEpoch> since_epoch(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto d = t.time_since_epoch();
  if (d < decltype(d)::zero()) return std::nullopt;
  const auto secs = duration_cast<seconds>(d);
  // With the whole seconds taken off, the remainder is below one second and fits 32 bits.
  const auto nanos = duration_cast<nanoseconds>(d - secs);
  return SinceEpoch{static_cast<uint64_t>(secs.count()), static_cast<uint32_t>(nanos.count())};
}

uint64_t now_ms() { return epoch_ms(since_epoch(std::chrono::system_clock::now())); }

}  // namespace dovecask::node
