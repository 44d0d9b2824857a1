// Test support: a DatagramSocket decorator that drops, duplicates, reorders and delays received datagrams,
// the same way for the same seed.
#pragma once

#include "pemu/quic/udp/datagram_socket.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace pemu::quic::testing {

// Rates are shares of the received datagrams, in [0, 1]. Faults act on what the wrapped socket receives: wrap
// both ends' sockets to make both directions lossy. When the wrapped socket ends, the datagrams held back are
// delivered before the end is reported.
struct Faults {
  double drop = 0;       // lost
  double duplicate = 0;  // delivered twice, the copy right after the original
  double reorder = 0;    // held back until 1..reorder_depth later datagrams were delivered (or reorder_wait passed)
  double delay = 0;      // held back for a time drawn from [delay_min, delay_max] (at least 1 us)
  std::size_t reorder_depth = 3;
  std::chrono::microseconds reorder_wait{5000};
  std::chrono::microseconds delay_max{2000};
  // With delay = 1 and delay_min = delay_max, a link of fixed latency: every datagram is held as long, and the
  // order is kept.
  std::chrono::microseconds delay_min{0};
  std::uint64_t seed = 1;
};

// What happens to one received datagram. A dropped one has no other fault; a delayed one is not also reordered.
struct Fate {
  bool dropped = false;
  bool duplicated = false;
  std::size_t overtaken_by = 0;  // reordered: delivered after this many later datagrams (0: in order)
  std::chrono::microseconds delay{0};
  friend bool operator==(const Fate&, const Fate&) = default;
};

// The fates of consecutive datagrams. Each fault draws from a stream of its own derived from the seed, so the
// n-th datagram's fate depends only on the seed, the rates and n, and changing one rate moves no other fault's
// choices.
class FaultPlan {
 public:
  explicit FaultPlan(const Faults& faults);
  Fate next();

 private:
  Faults f_;
  std::uint64_t streams_[5];
};

struct FaultCounts {
  std::uint64_t received = 0;  // from the wrapped socket
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t delayed = 0;
};

class LossySocket : public DatagramSocket {
 public:
  virtual FaultCounts counts() const = 0;
};

// At most this many datagrams are held back at once; beyond it a datagram that would be held is delivered in
// order, and counted as neither reordered nor delayed.
inline constexpr std::size_t kMaxHeld = 4096;

std::unique_ptr<LossySocket> lossy(std::unique_ptr<DatagramSocket> inner, const Faults& faults);

}  // namespace pemu::quic::testing
