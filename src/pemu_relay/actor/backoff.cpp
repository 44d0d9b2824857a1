// The reconnect backoff.
#include "pemu_relay/actor/backoff.hpp"

#include <algorithm>
#include <array>

#include "base/random.hpp"

namespace pemu::relay::actor {
namespace {

double system_unit() {
  auto bytes = base::random::array<8>();
  if (!bytes) return 0.5;
  std::uint64_t v = 0;
  for (auto b : *bytes) v = (v << 8) | b;
  // Keeps the top 53 bits, as many as a double holds exactly, so the largest result is (2^53 - 1)
  // / 2^53, still below 1.
  return static_cast<double>(v >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

}  // namespace

Backoff::Backoff(std::function<double()> unit) : unit_(unit ? std::move(unit) : std::function<double()>(system_unit)) {}

std::chrono::nanoseconds Backoff::next_base() const {
  std::chrono::nanoseconds d = kFirst;
  for (std::uint32_t i = 0; i < attempt_ && d < kMax; ++i) d *= 2;
  return std::min<std::chrono::nanoseconds>(d, kMax);
}

std::chrono::nanoseconds Backoff::next() {
  const auto base = next_base();
  // Counting stops at the cap: attempt 10 gives 10.24 s, attempt 11 would give 20.48 s and is cut
  // to 16 s, so attempt_ stays at 11.
  if (base < kMax) ++attempt_;
  const double factor = 0.8 + 0.4 * std::clamp(unit_(), 0.0, 0.999999);
  const auto d = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * factor));
  // At the cap, jitter can only shorten the delay: 16 s times 1.1 is cut back to 16 s.
  return std::min<std::chrono::nanoseconds>(d, kMax);
}

}  // namespace pemu::relay::actor
