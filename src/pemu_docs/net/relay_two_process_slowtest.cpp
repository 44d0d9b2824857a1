// Two devices in two processes that know each other only by relay URL (the ticket carries no direct address)
// sync a document of 10,000 entries through the test relay, itself a third process. The relay is killed once the
// serving side has accepted the exchange, so that every entry still has to cross it, and started again on the
// same port and identity: the home relays' actors dial it again and the sync completes with the same digest on
// both sides. The relay's counters show the frames on both sides of the restart.
// The test re-runs its own binary as the joining device (RelayTwoProcessChild.Serve).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <future>

#include "pemu_docs/testing/child_process.hpp"
#include "pemu_docs/testing/endpoint_device.hpp"
#include "pemu_docs/testing/relay_process.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/ticket.hpp"

// The test relay's program, built with this test (see this component's CMakeLists.txt).
extern const char* const dc_fixture_relay_program;

namespace pemu::docs::net {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kRtpEntries = 10'000;
// A bound on every wait for another process, so that a lost one fails the test instead of hanging it.
constexpr auto kRtpWatchdog = 300s;

TEST(RelayTwoProcesses, DevicesKnownOnlyByRelayUrlSyncTenThousandEntriesAcrossARestartOfTheRelayProcess) {
  testing::TempDir relay_state, dir_a, dir_b;
  testing::RelayProcess relay(dc_fixture_relay_program, relay_state.path());
  ASSERT_TRUE(relay.start());
  const std::uint16_t port = relay.port();
  const auto url = pemu_base::RelayUrl::parse(relay.url());
  ASSERT_TRUE(url.has_value());
  const testing::DeviceRelay relay_of_devices{*url, relay.ca_der()};

  const NamespaceSecret secret = testing::namespace_from_seed(13);
  const auto capability = [&] { return Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())); };
  // The connection between the devices outlives the relay's absence, however long a busy machine makes it. A does
  // not punch holes, so neither side does: on one host a punched direct path would take the sync off the relay, and
  // this test is about the sync crossing the relay and its restart.
  testing::EndpointDevice a(
      dir_a.path(), capability(), 1,
      testing::DeviceOptions{.relay = relay_of_devices, .idle_timeout = 60s, .nat_traversal = false});
  a.insert(testing::document_entries(secret, kRtpEntries));
  const std::string created = a.digest();
  ASSERT_EQ(created.substr(0, 6), "10000 ");
  ASSERT_TRUE(a.home_relay_is(*url));

  // A's address as its ticket carries it: the relay URL and no direct address.
  const auto a_addr = pemu_base::EndpointAddr(a.ep.id()).with_relay_url(*url);
  ASSERT_TRUE(a_addr.ip_addrs().empty());
  const DocTicket ticket{capability(), {a_addr}};
  testing::LineChild b("RelayTwoProcessChild.Serve",
                       testing::child_device_env(ticket.to_string(), dir_b.path(), "127.0.0.1:0", relay_of_devices));
  ASSERT_EQ(b.ask("home-relay"), "ok");

  // Once A has accepted B's request, and before it answers with any entry, the relay goes away.
  std::map<std::string, std::uint64_t> before;
  std::promise<void> init;
  std::once_flag init_once;
  a.handler->hooks(
      [&] {
        std::call_once(init_once, [&] {
          before = relay.counters();
          relay.kill();
          init.set_value();
        });
      },
      {});
  auto init_seen = init.get_future();
  b.send("sync");
  ASSERT_EQ(init_seen.wait_for(kRtpWatchdog), std::future_status::ready);
  a.handler->hooks({}, {});
  // B's request went through the first relay: the QUIC handshake and the sync's opening frames.
  EXPECT_GT(before["datagrams_forwarded"], 0u);
  EXPECT_EQ(before["clients"], 2u);

  // The same relay comes back on the same port, and the sync completes through it.
  ASSERT_TRUE(relay.start(port));
  EXPECT_EQ(b.answer(), "ok " + std::to_string(kRtpEntries));
  EXPECT_EQ(b.ask("digest"), created);
  EXPECT_EQ(a.digest(), created);

  // Both home relays' actors dialled the new relay, and the rest of the sync crossed it.
  const auto after = relay.counters();
  EXPECT_GE(after.at("tls_handshakes"), 2u);
  EXPECT_GE(after.at("clients"), 2u);
  EXPECT_GT(after.at("datagrams_forwarded"), 0u);
  EXPECT_TRUE(a.home_relay_is(*url));
  EXPECT_EQ(b.ask("home-relay"), "ok");

  EXPECT_EQ(b.ask("quit"), "bye");
  const int status = b.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  a.stop();
}

// The joining device: runs only when RelayTwoProcesses starts it.
TEST(RelayTwoProcessChild, Serve) {
  if (!testing::is_child_device()) GTEST_SKIP() << "the relay two-process test starts this";
  testing::serve_child_device();
}

}  // namespace
}  // namespace pemu::docs::net
