// One QUIC stream between two endpoints, for the stream benchmarks: a connected pair, a writer sending a piece
// over and over, and a reader counting what arrives. Any failure ends the program with what failed.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "pemu/quic/transport.hpp"

namespace bench::quic {

// Prints "<what>" and aborts unless `ok`.
void check(bool ok, std::string_view what);

// The dialler's and the acceptor's ends of a connection from `a` to `b` for `alpn`.
asio::awaitable<std::pair<pemu::quic::Connection, pemu::quic::Connection>> connect_pair(pemu::quic::Endpoint a,
                                                                                       pemu::quic::Endpoint b,
                                                                                       std::string_view alpn);

enum class AwaitStop { No, Yes };

// Opens a one-way stream and writes `piece` until `total` bytes are sent, then finishes it; with AwaitStop::Yes
// it also waits until the peer has taken the whole stream.
asio::awaitable<void> write_stream(pemu::quic::Connection c, const std::vector<std::uint8_t>& piece,
                                   std::uint64_t total, AwaitStop await_stop);

// Accepts a one-way stream and reads it to its end in reads of `piece_size`; the number of bytes read.
asio::awaitable<std::uint64_t> read_stream(pemu::quic::Connection c, std::size_t piece_size);

}  // namespace bench::quic
