// The QUIC transport settings of an endpoint or of one dialled connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pemu::quic {

// The congestion controller of a connection's sending side. Bbr is the second version of BBR, which reacts to
// loss without reading every loss as congestion.
enum class CongestionControl { Cubic, Bbr };

// The first group is mapped onto the QUIC implementation; the second has no equivalent there (one QUIC path per
// connection) and is honoured by the socket layer, which owns the real paths.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(5);  // 0: none
  std::chrono::milliseconds initial_rtt = std::chrono::milliseconds(10);    // low enough for a LAN
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);   // a dial's bound
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  // A stream's flow-control window starts at stream_receive_window and grows, up to max_stream_receive_window,
  // while the application reads as fast as the peer sends (a window used up within a few round trips doubles):
  // the sender is then held by the round trip of the window's updates no more. A maximum below the start is the
  // start. The connection's window, receive_window, bounds what all streams together buffer unread.
  std::uint64_t stream_receive_window = 1 << 20;
  std::uint64_t max_stream_receive_window = 8 << 20;
  std::uint64_t receive_window = 8 << 20;
  // BBR: on a lossy link CUBIC reads every loss as congestion and its rate collapses.
  CongestionControl congestion_control = CongestionControl::Bbr;

  std::chrono::milliseconds path_keep_alive_interval = std::chrono::seconds(5);
  std::chrono::milliseconds path_idle_timeout = std::chrono::seconds(15);
  std::size_t max_concurrent_paths = 8;
  bool server_handshake_migration = true;
  // Hole punching on the connection's probe channel: candidate sets exchanged, rounds started by the client side.
  bool nat_traversal = true;
  std::size_t max_remote_nat_candidates = 32;

  friend bool operator==(const TransportSettings&, const TransportSettings&) = default;
};

}  // namespace pemu::quic
