/*
 * Each query goes through to the connection's backend, and a connection without a backend yields
 * nullopt instead of a null dereference.
 */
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

std::optional<std::array<std::uint8_t, 32>> export_key(const Connection& conn, std::string_view label) {
  if (!conn.backend()) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  // A failed export drops the zero-filled buffer, so a caller can't take it for key material.
  if (!conn.backend()->export_keying_material(label, out)) return std::nullopt;
  return out;
}

}  // namespace pemu::quic
