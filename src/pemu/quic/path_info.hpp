// What a connection knows of its path: the smoothed round-trip time and where the peer's packets come from.
#pragma once

#include "base/async/watch.hpp"
#include "pemu/quic/transport.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <optional>

namespace pemu::quic {

// The connection's smoothed RTT; nullopt before its first sample or where the implementation keeps none.
std::optional<std::chrono::nanoseconds> smoothed_rtt(const Connection& conn);

// The source of the connection's last authenticated packet: nullopt inside until the first one after the
// handshake; the watch closes when the connection is gone. nullopt where the implementation knows no sources.
std::optional<base::async::WatchReceiver<std::optional<SocketAddr>>> watch_source(const Connection& conn);

// 32 bytes exported from the connection's TLS session under `label`, the same at both ends; nullopt before the
// handshake completed or where the implementation has no TLS session.
std::optional<std::array<std::uint8_t, 32>> export_key(const Connection& conn, std::string_view label);

}  // namespace pemu::quic
