// The counters the relay actors keep (part of the socket's metrics group): plain atomics, shared by handle.
#pragma once

#include <atomic>
#include <cstdint>

namespace pemu::relay::actor {

struct RelayMetrics {
  std::atomic<std::uint64_t> relay_home_change{0};
  std::atomic<std::uint64_t> send_relay_queue_full{0};  // datagrams dropped at a full active relay send queue
  std::atomic<std::uint64_t> send_relay{0};             // payload bytes handed to relay connections
  std::atomic<std::uint64_t> recv_relay{0};             // payload bytes received from relay connections
  std::atomic<std::uint64_t> relay_conns_success{0};
  std::atomic<std::uint64_t> relay_conns_failed{0};
  std::atomic<std::uint64_t> relay_conns_closed{0};
  std::atomic<std::uint64_t> relay_conns_ratelimited{0};
};

}  // namespace pemu::relay::actor
