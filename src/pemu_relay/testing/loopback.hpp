// Helpers of the relay client's tests: a connected loopback TCP pair, testdata files.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pemu::relay::testing {

// Two connected loopback TCP sockets on `ex`: the dialling one first.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(const asio::any_io_executor& ex);

// A file of the component's testdata as bytes (empty when missing).
std::vector<std::uint8_t> read_file(const std::string& path);

}  // namespace pemu::relay::testing
