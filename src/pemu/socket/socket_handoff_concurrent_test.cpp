// Requests for a remote whose actor runs go into its inbox directly: a socket actor busy with another remote does
// not hold them up, and the socket actor sees only the requests that start an actor. An IP transport's receive
// task starts with the QUIC side's first receive, on its worker; a socket closed before any receive drops it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/async/notify.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "pemu/quic/udp/udp_socket.hpp"
#include "pemu/testing/forwarding_udp_socket.hpp"
#include "pemu/socket/socket.hpp"

namespace pemu::socket {
namespace {

namespace ba = base::async;

pemu_base::PublicKey ho_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  b[1] = 0x4d;
  return pemu_base::SecretKey::from_bytes(b).public_key();
}

pemu_base::EndpointAddr ho_addr(std::uint8_t n) {
  return pemu_base::EndpointAddr(ho_id(n)).with_ip_addr(pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 4000 + n));
}

// The socket actor's forwarding, held while `hold` is set until `release` is notified.
struct Gate {
  std::atomic<bool> hold{false};
  ba::Notify release;
  std::atomic<bool> released{false};
};

asio::awaitable<void> pass_gate(std::shared_ptr<Gate> g) {
  while (g->hold.load() && !g->released.load()) {
    auto woken = g->release.notified();
    if (g->released.load()) break;
    co_await std::move(woken);
  }
}

TEST(SocketHandOff, AResolveForARunningRemoteIsNotHeldUpByTheSocketActor) {
  auto rt = ba::testing::make_runtime(2);
  auto gate = std::make_shared<Gate>();
  SocketOptions o;
  o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
  o.direct_addrs_period_max = std::chrono::milliseconds(0);
  o.actor_before_forward = [gate] { return pass_gate(gate); };
  auto s = Socket::bind(rt->handle(), std::move(o)).value();
  const auto& ticks = s->actor_metrics().actor_tick_msg;

  // The first request for a remote starts its actor through the socket actor.
  ASSERT_TRUE(rt->block_on(s->resolve_remote(ho_addr(1), {})).has_value());
  EXPECT_EQ(ticks.load(), 1u);

  // The socket actor is now held by a request for another remote.
  gate->hold = true;
  auto held = rt->handle().spawn(s->resolve_remote(ho_addr(2), {}));
  for (int i = 0; i < 600000 && ticks.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_EQ(ticks.load(), 2u);

  // The running remote is answered meanwhile, without the socket actor (bounded only so that a failure ends).
  auto again = ba::timeout(ba::steady_clock(), std::chrono::seconds(60), s->resolve_remote(ho_addr(1), {}));
  auto r = rt->block_on(std::move(again));
  ASSERT_TRUE(r.has_value()) << "held up behind the socket actor";
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(ticks.load(), 2u);
  EXPECT_EQ(s->remote_addrs(ho_id(1)).size(), 1u);

  gate->released = true;
  gate->release.notify_waiters();
  auto second = rt->block_on(held.join());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
  rt->block_on(s->close_tasks());
}

// A UDP socket that notes the threads its receive is called on, and its own end.
class NotingRecv final : public quic::testing::ForwardingUdpSocket {
 public:
  struct Seen {
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::atomic<bool> destroyed{false};
  };
  NotingRecv(std::unique_ptr<quic::UdpSocket> inner, std::shared_ptr<Seen> seen)
      : ForwardingUdpSocket(std::move(inner)), seen_(std::move(seen)) {}
  ~NotingRecv() override { seen_->destroyed = true; }
  asio::awaitable<std::expected<std::size_t, std::error_code>> recv(std::vector<quic::Datagram>& out,
                                                                    std::size_t max) override {
    {
      std::lock_guard g(seen_->mu);
      seen_->threads.insert(std::this_thread::get_id());
    }
    co_return co_await inner_->recv(out, max);
  }

 private:
  std::shared_ptr<NotingRecv::Seen> seen_;
};

SocketOptions noting_options(std::shared_ptr<NotingRecv::Seen> seen) {
  SocketOptions o;
  o.ip = {IpConfig::v4({127, 0, 0, 1}, 0, 0, true, false)};
  o.direct_addrs_period_max = std::chrono::milliseconds(0);
  o.open = [seen](const pemu_base::SocketAddr& addr) -> std::expected<std::unique_ptr<quic::UdpSocket>, std::error_code> {
    auto inner = quic::open_udp(to_quic(addr));
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<NotingRecv>(std::move(*inner), seen);
  };
  return o;
}

// A datagram sent before the QUIC side's first receive waits for it; the transport's receive task then runs on
// the receiver's worker. Several sockets, so that a task placed by load alone would land elsewhere for some.
TEST(SocketHandOff, TheReceiveTaskStartsWithTheFirstReceiveOnItsWorker) {
  auto rt = ba::testing::make_runtime(4);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto seen = std::make_shared<NotingRecv::Seen>();
    auto s = Socket::bind(rt->handle(), noting_options(seen)).value();
    auto quic_side = s->datagram_socket();
    auto peer = quic::open_udp(quic::ipv4_addr(127, 0, 0, 1, 0)).value();
    const std::vector<std::uint8_t> payload(40, 0x41);  // 0x40 set: a QUIC datagram, not a probe
    ASSERT_TRUE(peer->send(quic_side->local_addr(), payload).has_value());
    const auto [receiver, got] =
        rt->block_on([](quic::DatagramSocket& d) -> asio::awaitable<std::pair<std::thread::id, std::size_t>> {
          std::vector<quic::Datagram> out;
          auto r = co_await d.recv(out, 8);
          co_return std::pair{std::this_thread::get_id(), r ? out.size() : 0};
        }(*quic_side));
    EXPECT_EQ(got, 1u);
    {
      std::lock_guard g(seen->mu);
      EXPECT_EQ(seen->threads, std::set<std::thread::id>{receiver});
    }
    quic_side.reset();
    rt->block_on(s->close_tasks());
    EXPECT_EQ(s->live_tasks(), 0u);
  }
}

TEST(SocketHandOff, ASocketClosedBeforeAnyReceiveLetsItsTransportGo) {
  auto rt = ba::testing::make_runtime(2);
  auto seen = std::make_shared<NotingRecv::Seen>();
  auto s = Socket::bind(rt->handle(), noting_options(seen)).value();
  auto quic_side = s->datagram_socket();
  rt->block_on(s->close_tasks());
  EXPECT_EQ(s->live_tasks(), 0u);
  auto ended = rt->block_on([](quic::DatagramSocket& d) -> asio::awaitable<std::error_code> {
    std::vector<quic::Datagram> out;
    auto r = co_await d.recv(out, 8);
    co_return r ? std::error_code() : r.error();
  }(*quic_side));
  EXPECT_EQ(ended, std::make_error_code(std::errc::bad_file_descriptor));
  quic_side.reset();
  s.reset();
  EXPECT_TRUE(seen->destroyed.load());
  std::lock_guard g(seen->mu);
  EXPECT_TRUE(seen->threads.empty());
}

}  // namespace
}  // namespace pemu::socket
