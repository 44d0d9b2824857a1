// How the socket keeps the real paths beneath a connection: probes on every open path, the silence after which a
// path is given up, how many paths a connection may run at once, how long an opening may wait for its proof, and how
// hole punching runs.
#pragma once

#include <chrono>
#include <cstddef>

namespace pemu::socket {

struct PathSettings {
  std::chrono::milliseconds keep_alive = std::chrono::seconds(5);
  std::chrono::milliseconds idle = std::chrono::seconds(15);  // a path may override it (set_path_max_idle)
  std::size_t max_paths = 8;                                  // opening and open ones together
  std::chrono::milliseconds validation = std::chrono::seconds(3);
  // While a path waits for its first answer, its challenge is sent again this often.
  std::chrono::milliseconds challenge_retry = std::chrono::seconds(1);

  // Hole punching: candidate sets exchanged on the probe channel, rounds started by the client side, an answered
  // candidate a path beside the ones the connection already runs. Off: no round starts and no candidate set is kept
  // or sent.
  bool nat_traversal = true;
  // The peer's candidates kept; a larger set makes the next round fail (too many addresses).
  std::size_t max_remote_nat_candidates = 32;
  // A round challenges the peer's candidates at once and then this often, for this long. No side starts more than one
  // round per punch_interval.
  std::chrono::milliseconds punch_interval = std::chrono::milliseconds(100);
  std::chrono::milliseconds punch_duration = std::chrono::seconds(2);
};

}  // namespace pemu::socket
