// The sync exchange over the real endpoint between two processes on loopback (IPv4 and IPv6): one process creates
// a document of 10,000 entries, the other joins through a ticket and syncs them all; a change on either side
// arrives on the other; a peer killed mid-sync (dialling or serving) leaves this side's store as it was, and the
// next sync with it completes.
// The test re-runs its own binary as the peer (TwoProcessChild.Serve, which runs only when started that way).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "base/crypto/blake3.hpp"
#include "base/encoding.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_docs/store/fs/store.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/child_process.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/sync_peers.hpp"
#include "pemu_docs/ticket.hpp"

extern char** environ;

namespace pemu::docs::net {
namespace {

using testing::addr_hex;
using testing::addr_of_hex;
using testing::ipv6_loopback;
using testing::read_line;
using testing::write_line;

using namespace std::chrono_literals;

constexpr std::size_t kEntries = 10'000;
// A bound on every wait for the peer process, so that a lost peer fails the test instead of hanging it.
constexpr auto kWatchdog = 300s;

pemu_base::SecretKey endpoint_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b;
  b.fill(seed);
  return pemu_base::SecretKey::from_bytes(b);
}

// Serves the sync protocol with one document store; tells `on_init` of every exchange it accepts and counts the
// exchanges that ended.
class DocsHandler final : public ProtocolHandler {
 public:
  explicit DocsHandler(actor::SyncHandle sync) : sync_(std::move(sync)) {}
  std::string debug() const override { return "DocsHandler"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(Connection conn) const override {
    AcceptCallback cb = [this](NamespaceId, pemu_base::PublicKey) -> asio::awaitable<AcceptOutcome> {
      std::function<void()> hook;
      {
        std::lock_guard g(mu_);
        hook = on_init_;
      }
      if (hook) hook();
      co_return AcceptOutcome::allow();
    };
    auto op = handle_connection(sync_, std::move(conn), std::move(cb));
    auto r = co_await std::move(op);
    std::function<void(bool)> done;
    {
      std::lock_guard g(mu_);
      done = on_end_;
    }
    if (done) done(r.has_value());
    if (!r) co_return std::unexpected(pemu::AcceptError(pemu::AcceptError::User, base::AnyError(r.error().debug())));
    co_return std::expected<void, pemu::AcceptError>{};
  }
  void hooks(std::function<void()> on_init, std::function<void(bool)> on_end) const {
    std::lock_guard g(mu_);
    on_init_ = std::move(on_init);
    on_end_ = std::move(on_end);
  }

 private:
  actor::SyncHandle sync_;
  mutable std::mutex mu_;
  mutable std::function<void()> on_init_;
  mutable std::function<void(bool)> on_end_;
};

// One device: a document store file in `dir` on its own thread, an endpoint bound to `bind` with a router serving
// the sync protocol.
struct ProcessDevice {
  ProcessDevice(const std::filesystem::path& dir, const Capability& cap, std::uint8_t seed, const std::string& bind) {
    testing::HarnessOptions o;
    auto store = store::fs::Store::open(dir / "docs.vorn", testing::at_rest_key(seed));
    EXPECT_TRUE(store.has_value());
    o.store = std::move(*store);
    h.emplace(std::move(o));
    auto imported = h->run(h->handle().import_namespace(cap));
    EXPECT_TRUE(imported.has_value());
    ns = *imported;
    actor::OpenOpts opts;
    opts.sync = true;
    EXPECT_TRUE(h->run(h->handle().open(ns, std::move(opts))));
    quic::net::TransportSettings transport;
    transport.idle_timeout = 3s;  // a killed peer is noticed soon
    transport.keep_alive_interval = 1s;
    auto b = Builder::empty().clear_ip_transports().secret_key(endpoint_key(seed)).bind_addr(bind);
    EXPECT_TRUE(b.has_value());
    auto e = Minimal{}.apply(std::move(*b)).transport_config(transport).bind(h->rt->handle());
    EXPECT_TRUE(e.has_value()) << e.error().to_string();
    ep = std::move(*e);
    handler = std::make_shared<DocsHandler>(h->handle());
    router.emplace(Router::builder(ep).accept(quic::alpn_bytes(kAlpn), handler).spawn(h->rt->handle()));
  }
  ~ProcessDevice() { stop(); }
  void stop() {
    if (!router) return;
    EXPECT_TRUE(h->run(router->shutdown()).has_value());
    EXPECT_EQ(ep.live_tasks(), 0u);
    router.reset();
  }

  std::vector<SignedEntry> entries() { return h->run(testing::all_entries(h->handle(), ns)); }
  // The entry count and a hash of every entry in store order.
  std::string digest() {
    const auto all = entries();
    std::vector<std::uint8_t> bytes;
    base::codec::Writer w(bytes);
    for (const auto& e : all) e.encode(w);
    return std::to_string(all.size()) + " " + base::to_hex(base::crypto::blake3::hash(bytes));
  }
  void insert(const std::vector<SignedEntry>& es) {
    h->run([](actor::SyncHandle s, NamespaceId ns, std::vector<SignedEntry> es) -> asio::awaitable<void> {
      for (auto& e : es) {
        auto inserting = s.insert_remote(ns, e, sync::PeerId{9}, ContentStatus::Complete);
        auto r = co_await std::move(inserting);
        EXPECT_TRUE(r.has_value());
      }
    }(h->handle(), ns, es));
  }
  std::expected<SyncFinished, ConnectError> sync_with(const pemu_base::EndpointAddr& peer) {
    EndpointDialer dialer(ep);
    return h->run(connect_and_sync(dialer, h->handle(), ns, peer));
  }

  std::optional<testing::ActorHarness> h;
  NamespaceId ns;
  Endpoint ep;
  std::shared_ptr<DocsHandler> handler;
  std::optional<Router> router;
};

std::vector<SignedEntry> document(const NamespaceSecret& ns) {
  const Author a = testing::author_from_seed(1);
  std::vector<SignedEntry> out;
  for (std::size_t i = 0; i < kEntries; ++i) {
    const std::string k = "a/" + std::to_string(1'000'000 + i);
    out.push_back(testing::make_entry(ns, a, k, 1'000 + i, k));
  }
  return out;
}

// The peer process: it reads commands and answers each with one line.
class Peer : public testing::LineChild {
 public:
  Peer(const std::string& ticket, const std::filesystem::path& dir, const std::string& bind)
      : LineChild("TwoProcessChild.Serve", {"DC_DOCS_CHILD=1", "DC_DOCS_TICKET=" + ticket,
                                            "DC_DOCS_DIR=" + dir.string(), "DC_DOCS_BIND=" + bind,
                                            "DC_DOCS_CMD_FD=3", "DC_DOCS_REPLY_FD=4"}) {}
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
  ProcessDevice a(dir_a.path(), Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())), 1, bind);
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
  if (!std::getenv("DC_DOCS_CHILD")) GTEST_SKIP() << "the two-process test starts this";
  const int cmd = std::atoi(std::getenv("DC_DOCS_CMD_FD"));
  const int reply = std::atoi(std::getenv("DC_DOCS_REPLY_FD"));
  auto ticket = DocTicket::parse(std::getenv("DC_DOCS_TICKET"));
  ASSERT_TRUE(ticket.has_value());
  const NamespaceSecret* secret = ticket->capability.secret();
  ASSERT_NE(secret, nullptr);
  ProcessDevice me(std::getenv("DC_DOCS_DIR"), ticket->capability, 2, std::getenv("DC_DOCS_BIND"));
  for (;;) {
    const auto line = read_line(cmd);
    if (!line) break;
    if (*line == "sync") {
      auto r = me.sync_with(ticket->nodes.front());
      write_line(reply, r ? "ok " + std::to_string(r->outcome.entries_received) : "err " + r.error().debug());
    } else if (*line == "digest") {
      write_line(reply, me.digest());
    } else if (line->starts_with("write ")) {
      me.insert({testing::make_entry(*secret, testing::author_from_seed(2), line->substr(6), 6'000'000, "there")});
      write_line(reply, "ok");
    } else if (*line == "report-init") {
      // The next exchange this side serves says "init" when it has accepted the peer's request.
      auto once = std::make_shared<std::once_flag>();
      me.handler->hooks([once, reply] { std::call_once(*once, [reply] { write_line(reply, "init"); }); }, {});
      write_line(reply, "ok");
    } else if (*line == "addr") {
      write_line(reply, addr_hex(me.ep.addr()));
    } else if (*line == "quit") {
      me.stop();
      write_line(reply, "bye");
      break;
    }
  }
}

}  // namespace
}  // namespace pemu::docs::net
