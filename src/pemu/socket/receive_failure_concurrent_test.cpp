// The socket layer when its transports can no longer receive: once every one has failed, seven receive calls in a
// row give no datagrams and the eighth says so (a warning, a count) and ends the datagram socket above with
// "network down", so that the QUIC endpoint shuts down; a socket that is closed normally ends its receive tasks
// without either.
#include "pemu/socket/socket.hpp"
#include "pemu/testing/forwarding_udp_socket.hpp"
#include "pemu/testing/log_capture.hpp"

#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

namespace pemu::socket {
namespace {

// A UDP socket whose receive fails at once, or passes everything on.
class FailingRecv final : public quic::testing::ForwardingUdpSocket {
 public:
  FailingRecv(std::unique_ptr<quic::UdpSocket> inner, bool fail) : ForwardingUdpSocket(std::move(inner)), fail_(fail) {}
  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<quic::Datagram>& out,
                                                                    std::size_t max) override {
    if (fail_) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    co_return co_await inner_->recv(out, max);
  }

 private:
  bool fail_;
};

TEST(SocketReceive, AllTransportsFailingIsLoggedCountedAndEndsTheDatagramSocket) {
  struct Case {
    const char* what;
    bool fail;
    std::errc ends_with;  // what the datagram socket's receive gives at the end
    int empty_calls;      // receive calls that gave no datagrams before that
    std::size_t warnings;
    std::uint64_t failures;
  };
  const Case cases[] = {
      {"every transport fails", true, std::errc::network_down, 7, 1, 1},
      {"a normal close", false, std::errc::bad_file_descriptor, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rt = base::async::testing::make_runtime(2);
    testing::LogCapture logs({"pemu::socket"});
    SocketOptions o;
    o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
    o.open = [fail = c.fail](const pemu_base::SocketAddr& addr)
        -> std::expected<std::unique_ptr<quic::UdpSocket>, std::error_code> {
      auto inner = quic::open_udp(to_quic(addr));
      if (!inner) return std::unexpected(inner.error());
      return std::make_unique<FailingRecv>(std::move(*inner), fail);
    };
    auto made = Socket::bind(rt->handle(), std::move(o));
    ASSERT_TRUE(made.has_value());
    auto s = std::move(*made);
    auto quic_side = s->datagram_socket();
    if (!c.fail) {
      s->begin_close();
      rt->block_on(s->close_tasks());
    }
    const auto [ended, empty] = rt->block_on([](quic::DatagramSocket& d) -> asio::awaitable<std::pair<std::error_code, int>> {
      std::vector<quic::Datagram> out;
      for (int empty = 0; empty < 100; ++empty) {
        auto r = co_await d.recv(out, 8);
        if (!r) co_return std::pair{r.error(), empty};
        if (*r != 0 || !out.empty()) co_return std::pair{std::error_code(), empty};
      }
      co_return std::pair{std::error_code(), 100};
    }(*quic_side));
    EXPECT_EQ(ended, std::make_error_code(c.ends_with));
    EXPECT_EQ(empty, c.empty_calls);
    EXPECT_EQ(logs.count("All transports failed to receive. QUIC endpoint will be shutdown.", spdlog::level::warn),
              c.warnings);
    EXPECT_EQ(s->receive_failures(), c.failures);
    quic_side.reset();
    rt->block_on(s->close_tasks());
  }
}

}  // namespace
}  // namespace pemu::socket
