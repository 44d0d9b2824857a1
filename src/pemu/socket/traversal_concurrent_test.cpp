// Hole punching on two connected ConnectionPaths under threads: candidate sets changing on one thread, the
// update listener attaching and the candidates read on another, time and rounds moving on a third. No set announced
// before the listener attached is lost to it, and the last set taken is the last one sent.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "pemu/socket/connection_paths.hpp"
#include "pemu/socket/ip_transports.hpp"

namespace pemu::socket {
namespace traversal_concurrent_test {

using namespace std::chrono_literals;

struct TraversalView final : ConnectionView {
  bool client = true;
  probe::ProbeKey key{};
  std::uint64_t stable_id() const override { return client ? 1 : 2; }
  bool client_side() const override { return client; }
  std::optional<std::chrono::nanoseconds> smoothed_rtt() const override { return 10ms; }
  std::optional<quic::SocketAddr> last_source() const override { return std::nullopt; }
  std::optional<probe::ProbeKey> probe_key() const override { return key; }
};

const quic::SocketAddr kClient4 = quic::ipv4_addr(10, 1, 0, 1, 1000), kClient6 = quic::ipv4_addr(10, 1, 1, 1, 1000);
const quic::SocketAddr kServer4 = quic::ipv4_addr(10, 1, 0, 2, 2000), kServer6 = quic::ipv4_addr(10, 1, 1, 2, 2000);

TEST(TraversalConcurrentTest, SetsListenersReadsAndRoundsOnSeveralThreads) {
  base::async::ManualClock clock;
  std::shared_ptr<ConnectionPaths> client, server;
  std::atomic<bool> wired{false};
  // Each side's datagrams reach the other at once, from where that side sent them.
  RawSend to_server = [&](const quic::SocketAddr& to, std::span<const std::uint8_t> d) {
    if (!wired) return;
    if (to == kServer4) server->on_probe(d, kClient4);
    if (to == kServer6) server->on_probe(d, kClient6);
  };
  RawSend to_client = [&](const quic::SocketAddr& to, std::span<const std::uint8_t> d) {
    if (!wired) return;
    if (to == kClient4) client->on_probe(d, kServer4);
    if (to == kClient6) client->on_probe(d, kServer6);
  };
  TupleOf tuple = [](const quic::SocketAddr& a) -> std::optional<pemu_base::FourTuple> {
    return pemu_base::FourTuple::Ip{from_quic(a), std::nullopt};
  };
  auto view = [](bool is_client) {
    auto v = std::make_shared<TraversalView>();
    v->client = is_client;
    v->key.fill(9);
    return v;
  };
  PathSettings punching;
  punching.nat_traversal = true;  // stated here, whatever the default
  client = std::make_shared<ConnectionPaths>(view(true), clock, to_server, tuple, kServer4, nullptr, punching);
  server = std::make_shared<ConnectionPaths>(view(false), clock, to_client, tuple, kClient4, nullptr, punching);
  client->start();
  server->start();
  wired = true;
  ASSERT_TRUE(server->add_local_nat_candidate(from_quic(kServer6)).has_value());

  std::atomic<int> updates{0};
  std::atomic<bool> done{false};
  const auto extra = from_quic(quic::ipv4_addr(10, 1, 2, 1, 1000));
  std::thread sets([&] {
    ASSERT_TRUE(client->add_local_nat_candidate(from_quic(kClient6)).has_value());
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(client->add_local_nat_candidate(extra).has_value());
      ASSERT_TRUE(client->remove_local_nat_candidate(extra).has_value());
    }
  });
  std::thread listener([&] {
    for (int i = 0; i < 50; ++i) (void)server->remote_nat_candidates();
    server->on_nat_traversal_update([&] { ++updates; });
    while (!done) (void)server->remote_nat_candidates();
  });
  std::thread rounds([&] {
    for (int i = 0; i < 100; ++i) {
      (void)client->initiate_nat_traversal();
      clock.advance(50ms);
    }
  });
  sets.join();
  rounds.join();
  done = true;
  listener.join();

  EXPECT_GE(updates.load(), 1);
  EXPECT_EQ(server->remote_nat_candidates(), (std::vector<pemu_base::SocketAddr>{from_quic(kClient6)}));
  // From now on each new set is announced once.
  const int before = updates.load();
  ASSERT_TRUE(client->add_local_nat_candidate(extra).has_value());
  EXPECT_EQ(updates.load(), before + 1);
  client->finished("done");
  server->finished("done");
}

}  // namespace traversal_concurrent_test
}  // namespace pemu::socket
