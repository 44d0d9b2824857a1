// The reconnect backoff of an active relay actor: 10 ms, doubling up to 16 s, each delay jittered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace pemu::relay::actor {

class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMax{16'000};

  // `unit` gives numbers in [0, 1) for the jitter; by default the system's random source.
  explicit Backoff(std::function<double()> unit = {});

  // The base of the next delay (before jitter): kFirst * 2^attempt, at most kMax.
  std::chrono::nanoseconds next_base() const;
  // The next delay: its base times a factor in [0.8, 1.2), at most kMax.
  std::chrono::nanoseconds next();
  // Starts again from the first delay.
  void reset() { attempt_ = 0; }

 private:
  std::function<double()> unit_;
  std::uint32_t attempt_ = 0;
};

}  // namespace pemu::relay::actor
