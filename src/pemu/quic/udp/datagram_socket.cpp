// The default batch send: each datagram of each transmit through send().
#include "pemu/quic/udp/datagram_socket.hpp"

#include <algorithm>

namespace pemu::quic {

// Fallbacks for sockets without their own batching: writable() never suspends, and send_batch()
// cuts segments into single sends.
asio::awaitable<void> DatagramSocket::writable() { co_return; }

std::expected<std::size_t, std::error_code> DatagramSocket::send_batch(std::span<const Transmit> batch) {
  std::size_t sent = 0;
  for (const Transmit& t : batch) {
    // 3000 bytes with segment 1200 go as 1200, 1200 and 600.
    const std::size_t step = t.segment == 0 ? t.data.size() : t.segment;
    std::size_t off = 0;
    // Tested after the body, so empty data still sends one empty datagram.
    do {
      const std::size_t n = std::min(step, t.data.size() - off);
      if (auto r = send(t.to, t.data.subspan(off, n)); !r) {
        if (sent == 0) return std::unexpected(r.error());
        return sent;
      }
      off += n;
    } while (off < t.data.size());
    ++sent;
  }
  return sent;
}

}  // namespace pemu::quic
