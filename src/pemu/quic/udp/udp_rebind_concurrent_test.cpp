// Rebinding a UDP socket in place: the port is kept, a receive already waiting goes on with the fresh socket, and
// sends from the socket still work; a socket outlives the run time of a receive that was dropped mid-wait.
#include "pemu/quic/udp/udp_socket.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <expected>
#include <optional>
#include <thread>

namespace pemu::quic {
namespace {

// A receive of one datagram waiting on `sock` on a thread of its own: its text, or "error: " and what ended it.
class WaitingReceive {
 public:
  explicit WaitingReceive(UdpSocket& sock) {
    asio::co_spawn(
        io_,
        [this, &sock]() -> asio::awaitable<void> {
          std::vector<Datagram> batch;
          waiting_ = true;
          for (;;) {
            auto r = co_await sock.recv(batch, 8);
            if (!r) {
              got_.set_value("error: " + r.error().message());
              co_return;
            }
            if (!batch.empty()) break;
          }
          got_.set_value(std::string(batch[0].data.begin(), batch[0].data.end()));
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    while (!waiting_) std::this_thread::yield();
  }
  ~WaitingReceive() {
    io_.stop();
    thread_.join();
  }
  // What the receive ended with; nullopt when nothing came within a bound on a lost datagram (not a timing check).
  std::optional<std::string> result() {
    auto fut = got_.get_future();
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }

 private:
  std::promise<std::string> got_;
  std::atomic<bool> waiting_{false};
  asio::io_context io_;
  std::thread thread_;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int receive_buffer(const UdpSocket& sock) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &v, &len);
  return v;
}

// The receive is woken by the rebind itself, or by the wake the rebind left owed: given explicitly, or as it goes.
// An owed wake comes after the datagram, which waited in the new socket.
TEST(UdpRebind, KeepsThePortAndAWaitingReceiveGetsTheNextDatagram) {
  enum class Wake { ByRebind, Given, Dropped };
  for (Wake mode : {Wake::ByRebind, Wake::Given, Wake::Dropped}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto rx = open_udp(ipv4_addr(127, 0, 0, 1, 0));
    auto tx = open_udp(ipv4_addr(127, 0, 0, 1, 0));
    ASSERT_TRUE(rx && tx);
    UdpSocket& sock = **rx;
    const SocketAddr before = sock.local_addr();
    WaitingReceive receive(sock);
    // The receive may already be parked on the old socket: the rebind (or its owed wake) wakes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::optional<OwedWake> owed;
    std::expected<SocketAddr, std::error_code> after;
    if (mode == Wake::ByRebind) {
      after = sock.rebind();
    } else {
      owed.emplace();
      after = sock.rebind_owing_wake(*owed);
    }
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ(*after, before);
    EXPECT_EQ(sock.local_addr(), before);
    const std::string text = "after rebind";
    const Transmit t{before, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0};
    ASSERT_EQ((*tx)->send_batch({&t, 1}).value_or(0), 1u);
    if (mode == Wake::Given) owed->wake();
    if (mode == Wake::Dropped) owed.reset();
    EXPECT_EQ(receive.result(), text);
    // The rebound socket sends too.
    const Transmit back{(*tx)->local_addr(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 4), 0};
    EXPECT_EQ(sock.send_batch({&back, 1}).value_or(0), 1u);
  }
}

// Rebinds in quick succession, each waking a receive that may already be waiting again on the socket the previous
// one made: a wake meant for an older socket never ends a wait on a newer one, so the receive only ever ends with a
// datagram.
TEST(UdpRebind, RebindsInQuickSuccessionNeverEndAWaitingReceive) {
  auto rx = open_udp(ipv4_addr(127, 0, 0, 1, 0));
  auto tx = open_udp(ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(rx && tx);
  UdpSocket& sock = **rx;
  WaitingReceive receive(sock);
  for (int i = 0; i < 2000; ++i) {
    auto after = sock.rebind();
    ASSERT_TRUE(after.has_value()) << after.error().message();
    if (i % 16 == 0) std::this_thread::yield();
  }
  const std::string text = "after the rebinds";
  const Transmit t{sock.local_addr(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0};
  ASSERT_EQ((*tx)->send_batch({&t, 1}).value_or(0), 1u);
  EXPECT_EQ(receive.result(), text);
}

// A receive dropped in the middle of its wait (its run time ended first) leaves nothing of that run time in the
// socket: a later rebind and the socket's own end touch none of it.
TEST(UdpRebind, ASocketOutlivesTheRunTimeOfADroppedReceive) {
  auto rx = open_udp(ipv4_addr(127, 0, 0, 1, 0));
  ASSERT_TRUE(rx.has_value());
  std::atomic<bool> waiting{false};
  {
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(
        asio::make_strand(*io),
        [&]() -> asio::awaitable<void> {
          std::vector<Datagram> batch;
          waiting = true;
          for (;;) (void)co_await (*rx)->recv(batch, 8);
        },
        asio::detached);
    std::thread running([&] { io->run(); });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // parked in the wait, most likely
    io->stop();
    running.join();
    io.reset();  // the receive's frame goes with its run time, unresumed
  }
  auto after = (*rx)->rebind();
  EXPECT_TRUE(after.has_value()) << after.error().message();
  rx->reset();
}

// A socket made ahead for the next rebind is the one the rebind puts in place: with it or without, the port and
// the options stay and the next datagram arrives; preparing twice makes one socket, and the rebind leaves none over.
TEST(UdpRebind, APreparedSocketIsTheOnePutInPlace) {
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "not prepared");
    auto rx = open_udp(ipv4_addr(127, 0, 0, 1, 0));
    auto tx = open_udp(ipv4_addr(127, 0, 0, 1, 0));
    ASSERT_TRUE(rx && tx);
    UdpSocket& sock = **rx;
    const SocketAddr before = sock.local_addr();
    const int buffer = receive_buffer(sock);
    const std::size_t descriptors = open_descriptors();
    if (prepared) {
      sock.prepare_rebind();
      sock.prepare_rebind();
      EXPECT_EQ(open_descriptors(), descriptors + 1);
    }
    auto after = sock.rebind();
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ(*after, before);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(receive_buffer(sock), buffer);
    const std::string text = "to the rebound socket";
    const Transmit t{before, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0};
    ASSERT_EQ((*tx)->send_batch({&t, 1}).value_or(0), 1u);
    WaitingReceive receive(sock);
    EXPECT_EQ(receive.result(), text);
  }
}

}  // namespace
}  // namespace pemu::quic
