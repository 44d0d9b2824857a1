// Helpers of the relay client's tests.
#include "pemu_relay/testing/loopback.hpp"

#include <fstream>
#include <iterator>

namespace pemu::relay::testing {

using asio::ip::tcp;

// Gives the relay client's tests a connected socket pair and whole-file reads. Port 0 lets the
// system pick a free port, and the blocking connect completes against the listening socket before
// accept runs on the same thread.
std::pair<tcp::socket, tcp::socket> tcp_pair(const asio::any_io_executor& ex) {
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(ex), b(ex);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace pemu::relay::testing
