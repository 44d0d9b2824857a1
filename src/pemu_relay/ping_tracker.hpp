// The liveness check of one relay connection: one ping in flight, its deadline, and the measured round trip.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "base/async/clock.hpp"
#include "base/random.hpp"

namespace pemu::relay {

class PingTracker {
 public:
  using Payload = std::array<std::uint8_t, 8>;
  using Duration = base::async::Duration;
  using TimePoint = base::async::TimePoint;

  static constexpr Duration kDefaultTimeout = std::chrono::seconds(5);
  static constexpr Duration kMinTimeout = std::chrono::milliseconds(500);

  // requires: default_timeout >= kMinTimeout; `clock` outlives the tracker.
  explicit PingTracker(base::async::Clock& clock, Duration default_timeout = kDefaultTimeout);

  // The timeout the next new_ping gets: the default until a round trip was measured, then three times the last
  // round trip, clamped to [kMinTimeout, default].
  Duration next_timeout() const;

  // Starts a ping, replacing any in flight (whose pong then no longer matches), and gives its payload.
  std::expected<Payload, base::random::RandomError> new_ping();
  std::expected<Payload, base::random::RandomError> new_ping_with_timeout(Duration timeout);

  // A pong that matches the ping in flight records the round trip and ends the wait; any other is ignored.
  void pong_received(const Payload& payload);

  // Completes when the ping in flight at the start of the wait passes its deadline, and clears it; with no ping
  // in flight it never completes. The owner starts a fresh wait in every pass of its loop.
  asio::awaitable<void> timeout();

  std::optional<Duration> last_rtt() const { return last_rtt_; }
  std::optional<TimePoint> deadline() const;
  bool in_flight() const { return inflight_.has_value(); }

 private:
  struct InFlight {
    Payload payload;
    TimePoint sent;
    TimePoint deadline;
  };
  base::async::Clock* clock_;
  Duration default_timeout_;
  std::optional<Duration> last_rtt_;
  std::optional<InFlight> inflight_;
};

}  // namespace pemu::relay
