// Tests of the gossip address lookup: union and stamp, expiry by the sweep (not by resolve), a clock set back,
// the caps on addresses per endpoint and on endpoints, and the sweep task on a manual clock.
#include "pemu_gossip/net/address_lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/co_assert.hpp"
#include "pemu/testing/quic_transport.hpp"

namespace pemu_gossip::net::address_lookup_tests {

namespace async = base::async;
using pemu_base::EndpointAddr;
using pemu_base::PublicKey;
using pemu_base::SocketAddr;
using pemu_base::TransportAddr;
using WallTime = std::chrono::system_clock::time_point;

// The parse result is dereferenced unchecked, so test_id must give bytes that from_bytes accepts.
PublicKey id_of(std::uint8_t n) { return *PublicKey::from_bytes(pemu::quic::testing::test_id(n)); }

SocketAddr v4(std::uint8_t last, std::uint16_t port) {
  return *SocketAddr::parse("10.0.0." + std::to_string(last) + ":" + std::to_string(port));
}

// The count sits behind a shared_ptr, so copies of a Wall and the functions it hands out read one
// time. It is atomic because the sweep task reads it on a run time thread while the test advances
// it.
struct Wall {
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  GossipAddressLookup::WallClock fn() const {
    auto s = secs;
    return [s] { return WallTime(std::chrono::seconds(s->load())); };
  }
  void advance(std::int64_t d) const { *secs += d; }
};

// The one item a resolve gives, run to its end.
std::optional<pemu::address_lookup::Item> resolve(async::Runtime& rt, GossipAddressLookup& l, const PublicKey& id) {
  auto src = l.resolve(id);
  if (!src) return std::nullopt;
  auto go = [&]() -> asio::awaitable<std::optional<pemu::address_lookup::Item>> {
    auto first = co_await src->next();
    if (!first || !*first) co_return std::nullopt;
    auto item = std::move(**first);
    auto end = co_await src->next();
    EXPECT_FALSE(end.has_value());
    co_return item;
  };
  return rt.block_on(go());
}

std::vector<TransportAddr> addrs_of(const pemu::address_lookup::Item& item) { return item.endpoint_info.data.addrs(); }

class GossipLookup : public ::testing::Test {
 protected:
  async::ManualClock clock_;  // outlives the run time's tasks
  std::unique_ptr<async::Runtime> rt_ = async::testing::make_runtime(2);
  Wall wall_;
};

TEST_F(GossipLookup, UnknownIsNothingAndTwoAddsAreAUnionStampedWithTheSecond) {
  GossipAddressLookup l(wall_.fn());
  EXPECT_EQ(l.resolve(id_of(1)), nullptr);
  l.add(EndpointAddr(id_of(1)).with_ip_addr(v4(1, 80)));
  wall_.advance(7);
  l.add(EndpointAddr(id_of(1)).with_ip_addr(v4(2, 80)));
  auto item = resolve(*rt_, l, id_of(1));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->provenance, "gossip");
  EXPECT_EQ(item->endpoint_info.endpoint_id, id_of(1));
  EXPECT_EQ(addrs_of(*item), (std::vector<TransportAddr>{TransportAddr(v4(1, 80)), TransportAddr(v4(2, 80))}));
  // The stamp is in microseconds and comes from the second add: (1'700'000'000 + 7) * 1'000'000 =
  // 1'700'000'007'000'000.
  EXPECT_EQ(item->last_updated, std::optional<std::uint64_t>((1'700'000'000ull + 7) * 1'000'000));
}

TEST_F(GossipLookup, ExpiryTable) {
  struct Case {
    const char* name;
    std::int64_t after;  // wall seconds between add and sweep
    bool kept;
  } cases[] = {
      {"fresh", 0, true},
      {"300 s old", 300, true},
      {"301 s old", 301, false},
      {"clock set back an hour", -3600, false},
  };
  for (const auto& c : cases) {
    // A Wall and a lookup per case, so that one case's step does not shift the next. With the
    // default lifetime of 300 s, an age of exactly 300 is kept and 301 is dropped.
    Wall wall;
    GossipAddressLookup l(wall.fn());
    l.add(EndpointAddr(id_of(1)).with_ip_addr(v4(1, 80)));
    wall.advance(c.after);
    EXPECT_TRUE(resolve(*rt_, l, id_of(1)).has_value()) << c.name << ": served until the sweep";
    l.sweep();
    EXPECT_EQ(resolve(*rt_, l, id_of(1)).has_value(), c.kept) << c.name;
  }
}

TEST_F(GossipLookup, KeepsTheNewestAddressesAndDropsTheOldestEndpoints) {
  GossipAddressLookupOptions o;
  o.max_addrs_per_endpoint = 3;
  o.max_endpoints = 2;
  GossipAddressLookup l(wall_.fn(), o);
  // A third party floods one id with addresses: only the three newest stay.
  for (std::uint8_t i = 1; i <= 10; ++i) l.add(EndpointAddr(id_of(1)).with_ip_addr(v4(i, 1000)));
  auto item = resolve(*rt_, l, id_of(1));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(addrs_of(*item), (std::vector<TransportAddr>{TransportAddr(v4(8, 1000)), TransportAddr(v4(9, 1000)),
                                                         TransportAddr(v4(10, 1000))}));
  // An address advertised again counts as new.
  l.add(EndpointAddr(id_of(1)).with_ip_addr(v4(8, 1000)));
  // Advertising 8 again leaves 9 as the oldest of 8, 9 and 10, so adding 11 pushes 9 out. The
  // expected list below is not in order of age: 8 stands before 10 although it was advertised
  // later.
  l.add(EndpointAddr(id_of(1)).with_ip_addr(v4(11, 1000)));
  item = resolve(*rt_, l, id_of(1));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(addrs_of(*item), (std::vector<TransportAddr>{TransportAddr(v4(8, 1000)), TransportAddr(v4(10, 1000)),
                                                         TransportAddr(v4(11, 1000))}));
  // Endpoints: the least recently refreshed goes.
  wall_.advance(1);
  // The one-second steps make the stamps differ: id 2 at +1, id 1 refreshed at +2, id 3 at +3.
  // Adding id 3 goes over the cap of 2, and id 2 then has the oldest stamp.
  l.add(EndpointAddr(id_of(2)).with_ip_addr(v4(20, 1)));
  wall_.advance(1);
  l.add(EndpointAddr(id_of(1)).with_ip_addr(v4(12, 1)));
  wall_.advance(1);
  l.add(EndpointAddr(id_of(3)).with_ip_addr(v4(30, 1)));
  EXPECT_EQ(l.len(), 2u);
  EXPECT_TRUE(resolve(*rt_, l, id_of(1)).has_value());
  EXPECT_FALSE(resolve(*rt_, l, id_of(2)).has_value());
  EXPECT_TRUE(resolve(*rt_, l, id_of(3)).has_value());
}

TEST_F(GossipLookup, TheSweepTaskRunsOnItsClock) {
  auto& clock = clock_;
  auto l = GossipAddressLookup::spawn(rt_->handle(), clock, wall_.fn());
  // Without this wait the first sweep could run after the wall clock moved and drop the entry
  // before the check that it is still served.
  clock.wait_for_sleepers(1);  // the first sweep ran at once; the task waits for the next tick
  l.add(EndpointAddr(id_of(1)).with_ip_addr(v4(1, 80)));
  wall_.advance(301);
  EXPECT_TRUE(resolve(*rt_, l, id_of(1)).has_value());
  // Two clocks are at work: the wall clock gave the entry its age of 301 s, and the manual clock
  // wakes the task after the default sweep_interval of 30 s.
  clock.advance(std::chrono::seconds(30));
  // The sweep runs on the run time's threads, so the test polls, for at least 10 s (10000 naps of
  // 1 ms) before it gives up.
  for (int i = 0; i < 10000 && l.len() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(l.len(), 0u);
}

}  // namespace pemu_gossip::net::address_lookup_tests
