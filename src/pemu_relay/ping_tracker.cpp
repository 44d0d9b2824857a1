// The ping tracker.
#include "pemu_relay/ping_tracker.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/log.hpp"

namespace pemu::relay {

namespace {
// Tracks one ping at a time on a connection and derives the next timeout from the measured round
// trip. Sending stores payload, send time and deadline in one record; a matching pong saves the
// round trip and clears the record, while the timeout wait clears it once the deadline has passed.
// These methods share that record without a lock, so they must not run in parallel on one tracker.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::log::logger("pemu_relay::ping_tracker");
  return l;
}
}  // namespace

// The default is also the upper bound of the clamp in next_timeout, and std::clamp is undefined
// when its upper bound lies below the lower one, so a smaller default is raised to kMinTimeout.
PingTracker::PingTracker(base::async::Clock& clock, Duration default_timeout)
    : clock_(&clock), default_timeout_(std::max(default_timeout, kMinTimeout)) {}

PingTracker::Duration PingTracker::next_timeout() const {
  if (!last_rtt_) return default_timeout_;
  return std::clamp<Duration>(*last_rtt_ * 3, kMinTimeout, default_timeout_);
}

std::expected<PingTracker::Payload, base::random::RandomError> PingTracker::new_ping() {
  return new_ping_with_timeout(next_timeout());
}

std::expected<PingTracker::Payload, base::random::RandomError> PingTracker::new_ping_with_timeout(Duration timeout) {
  auto payload = base::random::array<8>();
  // A failed random draw returns before the record is touched, so an earlier ping stays in flight
  // with its old deadline.
  if (!payload) return payload;
  const TimePoint now = clock_->now();
  log()->debug("Sending ping to relay server. data={}", base::to_hex(*payload));
  inflight_ = InFlight{*payload, now, now + timeout};
  return *payload;
}

void PingTracker::pong_received(const Payload& payload) {
  if (!inflight_ || inflight_->payload != payload) return;
  const Duration rtt = clock_->now() - inflight_->sent;
  log()->debug("Pong received from relay server data={} rtt={}ns", base::to_hex(payload),
               std::chrono::duration_cast<std::chrono::nanoseconds>(rtt).count());
  last_rtt_ = rtt;
  inflight_.reset();
}

std::optional<PingTracker::TimePoint> PingTracker::deadline() const {
  if (!inflight_) return std::nullopt;
  return inflight_->deadline;
}

asio::awaitable<void> PingTracker::timeout() {
  for (;;) {
    if (!inflight_) {
      // Nothing to time out: park until the owner drops this wait.
      co_await clock_->sleep_until(TimePoint::max());
      continue;
    }
    // Copied, because the record can be cleared or replaced during the sleep; the comparison
    // afterwards needs the old payload to tell.
    const Payload payload = inflight_->payload;
    co_await clock_->sleep_until(inflight_->deadline);
    // A pong or a newer ping while asleep: this ping is no longer the one to time out.
    if (!inflight_ || inflight_->payload != payload) continue;
    log()->debug("Ping timeout. data={}", base::to_hex(payload));
    inflight_.reset();
    co_return;
  }
}

}  // namespace pemu::relay
