// Finds the STOP_SENDING frames in a decrypted QUIC packet payload.
//
// ngtcp2 0.12 answers a peer's STOP_SENDING on its own (it resets the stream) and tells the application the
// code only when the whole stream closes, which for a bidirectional stream can be much later; the endpoint
// reads the code from the payload as it is decrypted instead. A payload that does not parse yields what was
// found before the fault (ngtcp2 itself refuses such a packet).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace pemu::quic::net::detail {

struct StopSendingFrame {
  std::int64_t stream_id;
  std::uint64_t code;
  friend bool operator==(const StopSendingFrame&, const StopSendingFrame&) = default;
};

// Appends every STOP_SENDING frame of `payload` to `out`.
void scan_stop_sending(std::span<const std::uint8_t> payload, std::vector<StopSendingFrame>& out);

}  // namespace pemu::quic::net::detail
