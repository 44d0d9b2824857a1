#include "pemu/quic/path_info.hpp"

#include "pemu/quic/backend.hpp"

namespace pemu::quic {

std::optional<std::chrono::nanoseconds> smoothed_rtt(const Connection& conn) {
  return conn.backend() ? conn.backend()->smoothed_rtt() : std::nullopt;
}

std::optional<base::async::WatchReceiver<std::optional<SocketAddr>>> watch_source(const Connection& conn) {
  if (!conn.backend()) return std::nullopt;
  return conn.backend()->watch_source();
}

}  // namespace pemu::quic
