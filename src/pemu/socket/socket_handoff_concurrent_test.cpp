// Requests for a remote whose actor runs go into its inbox directly: a socket actor busy with another remote does
// not hold them up, and the socket actor sees only the requests that start an actor.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/async/notify.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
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

}  // namespace
}  // namespace pemu::socket
