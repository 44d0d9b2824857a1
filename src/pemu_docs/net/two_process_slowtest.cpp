// The sync exchange over the real endpoint between two processes on loopback (IPv4 and IPv6): one process creates
// a document of 10,000 entries, the other joins through a ticket and syncs them all; a change on either side
// arrives on the other; a peer killed mid-sync (dialling or serving) leaves this side's store as it was, and the
// next sync with it completes.
// The test re-runs its own binary as the peer (TwoProcessChild.Serve, which runs only when started that way).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <future>

#include "pemu_docs/testing/child_process.hpp"
#include "pemu_docs/testing/endpoint_device.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/ticket.hpp"

namespace pemu::docs::net {
namespace {

using testing::addr_of_hex;
using testing::ipv6_loopback;

using namespace std::chrono_literals;

constexpr std::size_t kEntries = 10'000;
// A bound on every wait for the peer process, so that a lost peer fails the test instead of hanging it.
constexpr auto kWatchdog = 300s;

using ProcessDevice = testing::EndpointDevice;

std::vector<SignedEntry> document(const NamespaceSecret& ns) { return testing::document_entries(ns, kEntries); }

// The peer process: it reads commands and answers each with one line.
class Peer : public testing::LineChild {
 public:
  Peer(const std::string& ticket, const std::filesystem::path& dir, const std::string& bind)
      : LineChild("TwoProcessChild.Serve", testing::child_device_env(ticket, dir, bind)) {}
};

template <class T>
bool ready_within(std::future<T>& f) {
  return f.wait_for(kWatchdog) == std::future_status::ready;
}

class TwoProcesses : public ::testing::TestWithParam<const char*> {};

TEST_P(TwoProcesses, AJoinerSyncsTheDocumentChangesFlowBothWaysAndAKilledPeerLeavesUsConsistent) {
  const std::string bind = GetParam();
  if (bind.front() == '[' && !ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  const NamespaceSecret secret = testing::namespace_from_seed(7);
  testing::TempDir dir_a, dir_b, dir_c;
  ProcessDevice a(dir_a.path(), Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())), 1,
                  testing::DeviceOptions{.bind = bind});
  a.insert(document(secret));
  const std::string created = a.digest();
  ASSERT_EQ(created.substr(0, 6), "10000 ");
  const DocTicket ticket{Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())), {a.ep.addr()}};

  {
    // The joiner syncs all 10,000 entries.
    Peer b(ticket.to_string(), dir_b.path(), bind);
    ASSERT_EQ(b.ask("sync").substr(0, 3), "ok ");
    EXPECT_EQ(b.ask("digest"), created);

    // A change here arrives there (the joiner dials).
    a.insert({testing::make_entry(secret, testing::author_from_seed(1), "a/change", 5'000'000, "here")});
    ASSERT_EQ(b.ask("sync").substr(0, 3), "ok ");
    EXPECT_EQ(b.ask("digest"), a.digest());

    // A change there arrives here (this side dials).
    ASSERT_EQ(b.ask("write b/change"), "ok");
    const auto b_addr = addr_of_hex(b.ask("addr"));
    ASSERT_TRUE(b_addr.has_value());
    auto r = a.sync_with(*b_addr);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->outcome.entries_received, 1u);
    EXPECT_EQ(b.ask("digest"), a.digest());
    EXPECT_EQ(a.entries().size(), kEntries + 2);
    EXPECT_EQ(b.ask("quit"), "bye");
    const int status = b.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const std::string before_kill = a.digest();
  {
    // A new joiner is killed while its first sync runs.
    std::promise<void> init;
    std::promise<bool> ended;
    std::once_flag init_once, end_once;
    a.handler->hooks([&] { std::call_once(init_once, [&] { init.set_value(); }); },
                     [&](bool ok) { std::call_once(end_once, [&] { ended.set_value(ok); }); });
    auto init_seen = init.get_future();
    auto end_seen = ended.get_future();
    Peer c(ticket.to_string(), dir_c.path(), bind);
    c.send("sync");
    ASSERT_TRUE(ready_within(init_seen));
    c.kill();
    ASSERT_TRUE(ready_within(end_seen));
    EXPECT_FALSE(end_seen.get());  // this side's exchange failed with the lost peer...
    a.handler->hooks({}, {});
  }
  // ... and its store is as it was.
  EXPECT_EQ(a.digest(), before_kill);

  {
    // The killed joiner comes back on the same store and its next sync completes.
    Peer c(ticket.to_string(), dir_c.path(), bind);
    ASSERT_EQ(c.ask("sync").substr(0, 3), "ok ");
    EXPECT_EQ(c.ask("digest"), a.digest());
    EXPECT_EQ(c.ask("quit"), "bye");
    const int status = c.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  testing::TempDir dir_d;
  {
    // The other way round: this side dials a new peer, which is killed while it serves the exchange.
    Peer d(ticket.to_string(), dir_d.path(), bind);
    ASSERT_EQ(d.ask("report-init"), "ok");
    const auto d_addr = addr_of_hex(d.ask("addr"));
    ASSERT_TRUE(d_addr.has_value());
    auto dialling = a.h->rt->spawn([](ProcessDevice& a, pemu_base::EndpointAddr to) -> asio::awaitable<bool> {
      EndpointDialer dialer(a.ep);
      auto op = connect_and_sync(dialer, a.h->handle(), a.ns, std::move(to));
      auto r = co_await std::move(op);
      co_return r.has_value();
    }(a, *d_addr));
    EXPECT_EQ(d.answer(), "init");
    d.kill();
    auto ok = a.h->run(dialling.join());
    ASSERT_TRUE(ok.has_value());
    EXPECT_FALSE(*ok);  // the exchange failed with the lost peer...
  }
  EXPECT_EQ(a.digest(), before_kill);  // ... and left this store as it was
  {
    Peer d(ticket.to_string(), dir_d.path(), bind);
    const auto d_addr = addr_of_hex(d.ask("addr"));
    ASSERT_TRUE(d_addr.has_value());
    auto r = a.sync_with(*d_addr);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(d.ask("digest"), a.digest());
    EXPECT_EQ(d.ask("quit"), "bye");
    const int status = d.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  a.stop();
}

INSTANTIATE_TEST_SUITE_P(Loopback, TwoProcesses, ::testing::Values("127.0.0.1:0", "[::1]:0"));

// The peer half: runs only when TwoProcesses starts it.
TEST(TwoProcessChild, Serve) {
  if (!testing::is_child_device()) GTEST_SKIP() << "the two-process test starts this";
  testing::serve_child_device();
}

}  // namespace
}  // namespace pemu::docs::net
