// Two devices whose endpoints know each other only by relay URL (the ticket carries no direct address) sync a
// document of 10,000 entries through the test relay; the relay restarts while the sync runs, the home relays'
// actors dial it again, and the sync completes with the same digest on both sides.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <mutex>

#include "fixture_relay.hpp"
#include "pemu_docs/testing/endpoint_device.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::net {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRsEntries = 10'000;
constexpr auto kRsWatchdog = 300s;

const fixture_relay::RelayIdentity& rs_identity() {
  static const auto id = fixture_relay::create_identity({"127.0.0.1"}).value();
  return id;
}

std::unique_ptr<fixture_relay::Server> rs_relay(std::uint16_t port) {
  fixture_relay::Options o;
  o.tls = rs_identity();
  o.port = port;
  for (int i = 0;; ++i) {
    auto s = fixture_relay::Server::start(o);
    if (s || i == 50) return std::move(s).value();
    std::this_thread::sleep_for(100ms);  // the old listener's port may take a moment to come free
  }
}

TEST(RelaySync, DevicesKnownOnlyByRelayUrlSyncTenThousandEntriesAcrossARelayRestart) {
  auto relay = rs_relay(0);
  const std::uint16_t port = relay->port();
  const auto url = pemu_base::RelayUrl::parse(relay->relay_url("127.0.0.1")).value();
  const NamespaceSecret secret = testing::namespace_from_seed(11);
  testing::TempDir dir_a, dir_b;
  // The connection outlives the relay's absence while it restarts. No hole punching: on one host it would move the
  // sync onto a direct path, and this test is about the sync crossing the relay and its restart.
  const testing::DeviceOptions options{
      .relay = testing::DeviceRelay{url, rs_identity().ca.cert_der}, .idle_timeout = 60s, .nat_traversal = false};
  testing::EndpointDevice a(dir_a.path(), Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())), 1,
                            options);
  testing::EndpointDevice b(dir_b.path(), Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())), 2,
                            options);
  a.insert(testing::document_entries(secret, kRsEntries));
  const std::string created = a.digest();
  ASSERT_EQ(created.substr(0, 6), "10000 ");
  ASSERT_TRUE(a.home_relay_is(url));
  ASSERT_TRUE(b.home_relay_is(url));

  // A's address as a ticket would carry it, without the direct addresses.
  const auto ticket = pemu_base::EndpointAddr(a.ep.id()).with_relay_url(url);
  ASSERT_TRUE(ticket.ip_addrs().empty());
  std::promise<void> init;
  std::once_flag init_once;
  a.handler->hooks([&] { std::call_once(init_once, [&] { init.set_value(); }); }, {});
  auto init_seen = init.get_future();
  auto syncing = b.h->rt->spawn([](testing::EndpointDevice& b, pemu_base::EndpointAddr to) -> asio::awaitable<std::string> {
    EndpointDialer dialer(b.ep);
    auto op = connect_and_sync(dialer, b.h->handle(), b.ns, std::move(to));
    auto r = co_await std::move(op);
    co_return r ? "ok " + std::to_string(r->outcome.entries_received) : "err " + r.error().debug();
  }(b, ticket));
  ASSERT_EQ(init_seen.wait_for(kRsWatchdog), std::future_status::ready);
  // The sync has begun: the relay goes away and comes back on the same port.
  const auto before = relay->counters();
  EXPECT_FALSE(syncing.is_finished());
  relay.reset();
  relay = rs_relay(port);
  auto result = b.h->run(syncing.join());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "ok " + std::to_string(kRsEntries));
  EXPECT_EQ(b.digest(), created);
  EXPECT_EQ(a.digest(), created);
  EXPECT_GT(before.datagrams_forwarded, 0u);
  // Both home relay actors dialled the new relay, and the rest of the sync went through it.
  const auto after = relay->counters();
  EXPECT_GE(after.tls_handshakes, 2u);
  EXPECT_GT(after.datagrams_forwarded, 0u);
  a.handler->hooks({}, {});
}

}  // namespace
}  // namespace pemu::docs::net
