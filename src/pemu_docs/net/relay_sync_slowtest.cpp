// Two devices whose endpoints know each other only by relay URL (the ticket carries no direct address) sync a
// document of 10,000 entries through the test relay; the relay restarts while the sync runs, the home relays'
// actors dial it again, and the sync completes with the same digest on both sides.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/crypto/blake3.hpp"
#include "base/encoding.hpp"
#include "fixture_relay.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu_docs/store/fs/store.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/sync_peers.hpp"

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

// Serves the sync protocol; tells `on_init` (once set) of the first exchange it accepts.
class RsHandler final : public ProtocolHandler {
 public:
  explicit RsHandler(actor::SyncHandle sync) : sync_(std::move(sync)) {}
  std::string debug() const override { return "RsHandler"; }
  asio::awaitable<std::expected<void, pemu::AcceptError>> accept(Connection conn) const override {
    AcceptCallback cb = [this](NamespaceId, pemu_base::PublicKey) -> asio::awaitable<AcceptOutcome> {
      std::function<void()> hook;
      {
        std::lock_guard g(mu_);
        hook = std::exchange(on_init_, {});
      }
      if (hook) hook();
      co_return AcceptOutcome::allow();
    };
    auto op = handle_connection(sync_, std::move(conn), std::move(cb));
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(pemu::AcceptError(pemu::AcceptError::User, base::AnyError(r.error().debug())));
    co_return std::expected<void, pemu::AcceptError>{};
  }
  void on_init(std::function<void()> f) const {
    std::lock_guard g(mu_);
    on_init_ = std::move(f);
  }

 private:
  actor::SyncHandle sync_;
  mutable std::mutex mu_;
  mutable std::function<void()> on_init_;
};

// One device: a store, an endpoint on 127.0.0.1 whose relay transport uses `url` as its home relay.
struct RsDevice {
  RsDevice(const std::filesystem::path& dir, const Capability& cap, std::uint8_t seed, const pemu_base::RelayUrl& url) {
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
    std::array<std::uint8_t, 32> k;
    k.fill(seed);
    auto b = Builder::empty().clear_ip_transports().secret_key(pemu_base::SecretKey::from_bytes(k)).bind_addr("127.0.0.1:0");
    EXPECT_TRUE(b.has_value());
    auto e = Minimal{}
                 .apply(std::move(*b))
                 .relay_mode(RelayMode::custom(relay::RelayMap({relay::RelayConfig{url, std::nullopt, std::nullopt}})))
                 .ca_tls_config(pemu_base::CaTlsConfig::only_roots({rs_identity().ca.cert_der}))
                 .bind(h->rt->handle());
    EXPECT_TRUE(e.has_value()) << e.error().to_string();
    ep = std::move(*e);
    ep.relay_network_change(url);
    handler = std::make_shared<RsHandler>(h->handle());
    router.emplace(Router::builder(ep).accept(quic::alpn_bytes(kAlpn), handler).spawn(h->rt->handle()));
  }
  ~RsDevice() {
    if (router) {
      EXPECT_TRUE(h->run(router->shutdown()).has_value());
    }
  }
  std::string digest() {
    const auto all = h->run(testing::all_entries(h->handle(), ns));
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

  std::optional<testing::ActorHarness> h;
  NamespaceId ns;
  Endpoint ep;
  std::shared_ptr<RsHandler> handler;
  std::optional<Router> router;
};

bool rs_home_chosen(const Endpoint& ep, const pemu_base::RelayUrl& url) {
  for (int i = 0; i < 20000; ++i) {
    if (ep.addr().relay_urls() == std::vector<pemu_base::RelayUrl>{url}) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(RelaySync, DevicesKnownOnlyByRelayUrlSyncTenThousandEntriesAcrossARelayRestart) {
  auto relay = rs_relay(0);
  const std::uint16_t port = relay->port();
  const auto url = pemu_base::RelayUrl::parse(relay->relay_url("127.0.0.1")).value();
  const NamespaceSecret secret = testing::namespace_from_seed(11);
  testing::TempDir dir_a, dir_b;
  RsDevice a(dir_a.path(), Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())), 1, url);
  RsDevice b(dir_b.path(), Capability(NamespaceSecret::from_bytes(secret.to_bytes().bytes())), 2, url);
  std::vector<SignedEntry> doc;
  const Author author = testing::author_from_seed(1);
  for (std::size_t i = 0; i < kRsEntries; ++i) {
    const std::string k = "a/" + std::to_string(1'000'000 + i);
    doc.push_back(testing::make_entry(secret, author, k, 1'000 + i, k));
  }
  a.insert(doc);
  const std::string created = a.digest();
  ASSERT_EQ(created.substr(0, 6), "10000 ");
  ASSERT_TRUE(rs_home_chosen(a.ep, url));
  ASSERT_TRUE(rs_home_chosen(b.ep, url));

  // A's address as a ticket would carry it, without the direct addresses.
  const auto ticket = pemu_base::EndpointAddr(a.ep.id()).with_relay_url(url);
  ASSERT_TRUE(ticket.ip_addrs().empty());
  std::promise<void> init;
  a.handler->on_init([&] { init.set_value(); });
  auto init_seen = init.get_future();
  auto syncing = b.h->rt->spawn([](RsDevice& b, pemu_base::EndpointAddr to) -> asio::awaitable<std::string> {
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
}

}  // namespace
}  // namespace pemu::docs::net
