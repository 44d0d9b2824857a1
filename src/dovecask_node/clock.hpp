// The node's clock: whole milliseconds since the UNIX epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace dovecask::node {

// A wall-clock reading as the time since the epoch; nothing when the clock reads before it.
struct SinceEpoch {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1,000,000,000
};

// seconds * 1,000 + nanoseconds / 1,000,000; 0 for a reading before the epoch; the largest u64 when the result
// does not fit.
uint64_t epoch_ms(std::optional<SinceEpoch> reading);
// A system clock time point as a reading.
std::optional<SinceEpoch> since_epoch(std::chrono::system_clock::time_point t);
// The system clock, in milliseconds since the epoch.
uint64_t now_ms();

}  // namespace dovecask::node
