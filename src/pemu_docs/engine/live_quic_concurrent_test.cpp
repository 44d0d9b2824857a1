// The live engine between whole devices on loopback QUIC endpoints (blob store, document store, gossip, downloader,
// engine and documents interface each, behind a router): a document written on one device reaches two others joined
// through it alone, entries and content alike, then PendingContentReady; a device that admits only its vault's members
// serves none of its three protocols to anyone else, whether its endpoint refuses the connection after the handshake or
// each handler checks the peer itself, while a member is served; and a dial its endpoint refuses is a failed dial, a
// failed download attempt or a failed sync at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "pemu/endpoint/hooks.hpp"
#include "pemu_blobs/api/downloader/downloader.hpp"
#include "pemu_blobs/net_protocol/blobs_protocol.hpp"
#include "pemu_docs/engine/engine.hpp"
#include "pemu_docs/net/net.hpp"
#include "pemu_docs/testing/docs_node.hpp"
#include "pemu_docs/testing/gate.hpp"
#include "pemu_docs/testing/live_events.hpp"
#include "pemu_docs/testing/quic_live_device.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/wait.hpp"
#include "pemu_gossip/net/gossip.hpp"

namespace pemu::docs::engine {
namespace {

namespace async = base::async;
using api::Doc;
using api::LiveEventStream;
using testing::LiveSeen;
using testing::QuicLiveDevice;
using namespace std::chrono_literals;

std::vector<uint8_t> quic_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> quic_content(size_t i) {
  std::vector<uint8_t> v(2048 + i % 5 * 300);
  for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(k * 13 + i * 3);
  return v;
}

class QuicDevices : public ::testing::Test {
 protected:
  void add(uint8_t seed, testing::QuicLiveDeviceOptions options = {}) {
    dirs.push_back(std::make_unique<testing::TempDir>());
    dev.push_back(std::make_unique<QuicLiveDevice>(seed, *rt, dirs.back()->path(), std::move(options)));
  }
  void TearDown() override {
    for (auto& d : dev) d->stop();
    for (auto& r : readers) (void)rt->block_on(r.join());
  }

  Doc write_doc(size_t at, size_t n) {
    auto doc = dev[at]->run([](api::DocsApi api) -> asio::awaitable<std::optional<Doc>> {
      auto id = co_await api.create();
      if (!id) co_return std::nullopt;
      auto opened = co_await api.open(*id);
      if (!opened || !*opened) co_return std::nullopt;
      co_return std::move(**opened);
    }(dev[at]->api()));
    EXPECT_TRUE(doc.has_value());
    write(at, *doc, "k", n);
    return *doc;
  }
  // Writes `n` entries with content on device `at`, keys `prefix` + index.
  void write(size_t at, const Doc& doc, const std::string& prefix, size_t n) {
    const AuthorId author = dev[at]->run(dev[at]->api().default_author_id()).value();
    for (size_t i = 0; i < n; ++i) {
      auto content = quic_content(i);
      content.insert(content.end(), prefix.begin(), prefix.end());  // distinct per writer too
      EXPECT_TRUE(dev[at]->run(doc.set_bytes(author, quic_bytes(prefix + std::to_string(i)), std::move(content))));
    }
  }
  // Joins device `at` through a ticket naming device `through` (its addresses) only.
  std::pair<Doc, std::shared_ptr<LiveSeen>> join(size_t at, const Doc& shared_from, size_t through) {
    auto ticket = dev[through]->run(shared_from.share(api::ShareMode::Write, api::AddrInfoOptions::Addresses));
    EXPECT_TRUE(ticket.has_value());
    auto joined = dev[at]->run(dev[at]->api().import_and_subscribe(*ticket));
    EXPECT_TRUE(joined.has_value()) << joined.error().to_string();
    auto seen = std::make_shared<LiveSeen>();
    readers.push_back(rt->spawn(testing::read_live_events(std::move(joined->second), seen)));
    return {joined->first, seen};
  }
  std::shared_ptr<LiveSeen> watch(size_t at, const Doc& doc) {
    auto events = dev[at]->run(doc.subscribe());
    EXPECT_TRUE(events.has_value());
    auto seen = std::make_shared<LiveSeen>();
    readers.push_back(rt->spawn(testing::read_live_events(std::move(*events), seen)));
    return seen;
  }
  bool holds(size_t at, const Doc& doc, const std::vector<Entry>& want) {
    auto here = dev[at]->run(testing::all_entries(doc));
    if (here != want) return false;
    return dev[at]->run(testing::complete_contents(dev[at]->blobs(), here)) == here.size();
  }

  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(4);
  std::vector<std::unique_ptr<testing::TempDir>> dirs;
  std::vector<std::unique_ptr<QuicLiveDevice>> dev;
  std::vector<async::JoinHandle<void>> readers;
};

TEST_F(QuicDevices, BAndCJoinedThroughAOnlyEndWithEveryEntryAndEveryBlobThenPendingContentReady) {
  add(81);
  add(82);
  add(83);
  const Doc a_doc = write_doc(0, 200);
  const auto want = dev[0]->run(testing::all_entries(a_doc));
  ASSERT_EQ(want.size(), 200u);
  // Both join at once, each knowing only A.
  auto [b_doc, b_seen] = join(1, a_doc, 0);
  auto [c_doc, c_seen] = join(2, a_doc, 0);
  ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, want) && holds(2, c_doc, want); }));
  for (auto* seen : {b_seen.get(), c_seen.get()}) {
    // The announcement that nothing is pending came after the last content.
    ASSERT_TRUE(testing::eventually(
        [&] { return seen->last<live_event::PendingContentReady>() > seen->last<live_event::ContentReady>(); }));
    EXPECT_GE(seen->count<live_event::ContentReady>(), 1u);
    // A sync with A succeeded: the join's own dial, or A's dial to the new neighbour when the two crossed and the
    // join's gave way (silently, as the dial that lost a crossing does).
    const auto syncs = seen->syncs();
    EXPECT_TRUE(
        std::ranges::any_of(syncs, [&](const SyncEvent& s) { return s.peer == dev[0]->id() && s.result.has_value(); }));
  }
}

TEST_F(QuicDevices, WritesOnAllThreeAtOnceConverge) {
  add(84);
  add(85);
  add(86);
  const Doc a_doc = write_doc(0, 5);
  auto [b_doc, b_seen] = join(1, a_doc, 0);
  auto [c_doc, c_seen] = join(2, a_doc, 0);
  const auto first = dev[0]->run(testing::all_entries(a_doc));
  ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, first) && holds(2, c_doc, first); }));
  const Doc* docs[3] = {&a_doc, &b_doc, &c_doc};
  {
    std::vector<std::thread> writers;
    for (size_t i = 0; i < 3; ++i)
      writers.emplace_back([&, i] { write(i, *docs[i], "w" + std::to_string(i) + "-", 40); });
    for (auto& w : writers) w.join();
  }
  const bool converged = testing::eventually([&] {
    const auto at_a = dev[0]->run(testing::all_entries(a_doc));
    return at_a.size() == 5 + 3 * 40 && holds(0, a_doc, at_a) && holds(1, b_doc, at_a) && holds(2, c_doc, at_a);
  });
  if (!converged) {
    for (size_t i = 0; i < 3; ++i) {
      const auto here = dev[i]->run(testing::all_entries(*docs[i]));
      ADD_FAILURE() << "device " << i << ": " << here.size() << " entries, "
                    << dev[i]->run(testing::complete_contents(dev[i]->blobs(), here)) << " contents";
    }
  }
}

// A device that joins after the others synced, knowing only B, gets every entry by its join's own sync and then
// every content.
TEST_F(QuicDevices, ALateJoinerSyncsByItsJoinAndFetchesTheContent) {
  add(87);
  add(88);
  add(89);
  const Doc a_doc = write_doc(0, 30);
  const auto want = dev[0]->run(testing::all_entries(a_doc));
  auto [b_doc, b_seen] = join(1, a_doc, 0);
  ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, want); }));
  auto [c_doc, c_seen] = join(2, b_doc, 1);
  ASSERT_TRUE(testing::eventually([&] { return holds(2, c_doc, want); }));
  ASSERT_TRUE(testing::eventually(
      [&] { return c_seen->last<live_event::PendingContentReady>() > c_seen->last<live_event::ContentReady>(); }));
  const auto syncs = c_seen->syncs();
  EXPECT_TRUE(std::ranges::any_of(syncs, [&](const SyncEvent& e) {
    return e.origin == SyncOrigin::connect(SyncReason::DirectJoin) && e.peer == dev[1]->id() && e.result.has_value();
  })) << syncs.size() << " syncs";
}

// --- members only ---

const pemu_base::PublicKey& quic_member(uint8_t seed) {
  static std::map<uint8_t, pemu_base::PublicKey> keys;
  static std::mutex mu;
  std::lock_guard l(mu);
  auto it = keys.find(seed);
  if (it == keys.end()) {
    std::array<uint8_t, 32> k;
    k.fill(seed);
    it = keys.emplace(seed, pemu_base::SecretKey::from_bytes(k).public_key()).first;
  }
  return it->second;
}

constexpr quic::VarInt kNotMember = 403;

// The endpoint admits a fixed list of ids: it dials none other and closes any other's connection right after the
// handshake.
class MembersOnly final : public EndpointHooks {
 public:
  explicit MembersOnly(std::set<pemu_base::PublicKey> members) : members_(std::move(members)) {}
  std::string debug() const override { return "MembersOnly"; }
  asio::awaitable<BeforeConnectOutcome> before_connect(const pemu_base::EndpointAddr& remote,
                                                       std::span<const std::uint8_t>) const override {
    co_return members_.contains(remote.id()) ? BeforeConnectOutcome::Accept : BeforeConnectOutcome::Reject;
  }
  asio::awaitable<AfterHandshakeOutcome> after_handshake(const Connection& conn) const override {
    if (members_.contains(conn.remote_id())) co_return AfterHandshakeOutcome::accept();
    co_return AfterHandshakeOutcome::reject(kNotMember, quic::alpn_bytes("not a member"));
  }

 private:
  std::set<pemu_base::PublicKey> members_;
};

// Counts, per protocol and peer, the connections that reached the handler.
struct Reached {
  std::mutex mu;
  std::map<std::pair<std::string, pemu_base::PublicKey>, size_t> n;
  size_t count(const std::string& alpn, const pemu_base::PublicKey& peer) {
    std::lock_guard l(mu);
    auto it = n.find({alpn, peer});
    return it == n.end() ? 0 : it->second;
  }
};

class CountingHandler final : public ProtocolHandler {
 public:
  CountingHandler(std::string alpn, std::shared_ptr<const ProtocolHandler> inner, std::shared_ptr<Reached> reached)
      : alpn_(std::move(alpn)), inner_(std::move(inner)), reached_(std::move(reached)) {}
  std::string debug() const override { return "CountingHandler"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override {
    {
      std::lock_guard l(reached_->mu);
      ++reached_->n[{alpn_, conn.remote_id()}];
    }
    auto op = inner_->accept(std::move(conn));
    co_return co_await std::move(op);
  }
  asio::awaitable<void> shutdown() const override {
    auto op = inner_->shutdown();
    co_await std::move(op);
  }

 private:
  std::string alpn_;
  std::shared_ptr<const ProtocolHandler> inner_;
  std::shared_ptr<Reached> reached_;
};

// How a raw connection under `alpn` from `from` to `to` ended: "refused" (the dial failed) or "closed <code>" (the
// other side closed it with that code). A connection left open would hang here.
asio::awaitable<std::string> quic_raw_probe(Endpoint from, pemu_base::EndpointAddr to, std::string alpn) {
  auto conn = co_await from.connect(std::move(to), quic::alpn_bytes(alpn));
  if (!conn) co_return "refused";
  auto why = co_await conn->closed();
  co_return "closed " + std::to_string(why.code);
}

// Fetches the first of `hashes` from `from` alone: whether it arrived.
asio::awaitable<bool> quic_fetch(Endpoint ep, blobs::api::Store store, std::vector<Hash> hashes,
                                 pemu_base::PublicKey from) {
  auto d = blobs::api::downloader::store_downloader(store, std::make_shared<EndpointDialer>(ep), ep.runtime());
  std::vector<pemu_base::PublicKey> providers;
  providers.push_back(from);
  auto r = co_await d.download(hashes.front(), std::move(providers)).complete();
  co_return r.has_value();
}

// The same, told as the download's attempts and failure.
asio::awaitable<std::vector<std::string>> quic_attempts(Endpoint ep, blobs::api::Store store, std::vector<Hash> hashes,
                                                        pemu_base::PublicKey from) {
  std::vector<std::string> out;
  auto d = blobs::api::downloader::store_downloader(store, std::make_shared<EndpointDialer>(ep), ep.runtime());
  std::vector<pemu_base::PublicKey> providers;
  providers.push_back(from);
  auto rx = co_await d.download(hashes.front(), std::move(providers)).stream();
  if (!rx) co_return out;
  while (auto item = co_await rx->recv()) {
    if (auto* f = std::get_if<blobs::api::downloader::item::AttemptFailed>(&*item)) {
      out.push_back(f->id == from ? "attempt failed" : "other");
    } else if (std::holds_alternative<blobs::api::downloader::item::Error>(*item)) {
      out.push_back("error");
    }
  }
  co_return out;
}

enum class Guard { AfterHandshakeHook, HandlerChecks };

TEST_F(QuicDevices, ANonMemberReachesNoHandlerUnderAnyProtocolWhileAMemberIsServed) {
  const std::vector<std::string> alpns = {std::string(blobs::kBlobsAlpn), std::string(pemu_gossip::net::kGossipAlpn),
                                          std::string(net::kAlpn)};
  for (const Guard guard : {Guard::AfterHandshakeHook, Guard::HandlerChecks}) {
    SCOPED_TRACE(guard == Guard::AfterHandshakeHook ? "after-handshake hook" : "each handler's peer check");
    // A's vault: A and B. C is no member.
    const std::set<pemu_base::PublicKey> members = {quic_member(91), quic_member(92)};
    auto reached = std::make_shared<Reached>();
    testing::QuicLiveDeviceOptions a_options;
    a_options.wrap = [reached](const std::string& alpn, std::shared_ptr<const ProtocolHandler> h) {
      return std::make_shared<CountingHandler>(alpn, std::move(h), reached);
    };
    if (guard == Guard::AfterHandshakeHook)
      a_options.hooks.push_back(std::make_shared<MembersOnly>(members));
    else
      a_options.peer_check = [members](const pemu_base::PublicKey& p) { return members.contains(p); };
    add(91, a_options);
    add(92);
    add(93);
    ASSERT_EQ(dev[1]->id(), quic_member(92));
    const Doc a_doc = write_doc(0, 4);
    const auto want = dev[0]->run(testing::all_entries(a_doc));
    auto a_seen = watch(0, a_doc);

    // The member: synced, neighbour in the document's topic, every blob fetched from A.
    auto [b_doc, b_seen] = join(1, a_doc, 0);
    ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, want); }));
    ASSERT_TRUE(testing::eventually([&] { return a_seen->neighbours_up().contains(dev[1]->id()); }));

    // The non-member: its join's sync fails, nothing of the document reaches it.
    auto [c_doc, c_seen] = join(2, a_doc, 0);
    ASSERT_TRUE(testing::eventually([&] { return !c_seen->syncs().empty(); }));
    const SyncEvent refused = c_seen->syncs().front();
    EXPECT_EQ(refused.peer, dev[0]->id());
    EXPECT_FALSE(refused.result.has_value());
    EXPECT_TRUE(dev[2]->run(testing::all_entries(c_doc)).empty());
    // It asks for a blob A holds: the attempt fails, the blob stays away.
    const bool fetched =
        dev[2]->run(quic_fetch(dev[2]->endpoint(), dev[2]->blobs(), {want.front().record.hash}, dev[0]->id()));
    EXPECT_FALSE(fetched);
    // Raw connections under each protocol are closed by A.
    for (const auto& alpn : alpns) {
      SCOPED_TRACE(alpn);
      const auto how = dev[2]->run(quic_raw_probe(dev[2]->endpoint(), dev[0]->addr(), alpn));
      EXPECT_TRUE(how.starts_with("closed") || how == "refused") << how;
      if (guard == Guard::AfterHandshakeHook && how != "refused") {
        EXPECT_EQ(how, "closed 403");
      }
    }
    // Neither A's engine nor its gossip ever took C on.
    for (const auto& s : a_seen->syncs()) EXPECT_NE(s.peer, dev[2]->id());
    EXPECT_FALSE(a_seen->neighbours_up().contains(dev[2]->id()));
    if (guard == Guard::AfterHandshakeHook) {
      // Behind the hook, no handler of A ever saw C's connections, while B's reached them.
      for (const auto& alpn : alpns) EXPECT_EQ(reached->count(alpn, dev[2]->id()), 0u) << alpn;
      EXPECT_GT(reached->count(std::string(net::kAlpn), dev[1]->id()) +
                    reached->count(std::string(pemu_gossip::net::kGossipAlpn), dev[1]->id()),
                0u);
    }
    TearDown();
    dev.clear();
    readers.clear();
  }
}

TEST_F(QuicDevices, ADialTheEndpointRefusesIsAFailedDialAFailedAttemptAndAFailedSyncAtOnce) {
  // A dials its vault's members only: B is one, C is not.
  const std::set<pemu_base::PublicKey> members = {quic_member(94), quic_member(95)};
  testing::QuicLiveDeviceOptions a_options;
  a_options.hooks.push_back(std::make_shared<MembersOnly>(members));
  add(94, a_options);
  add(95);
  add(96);
  const Doc a_doc = write_doc(0, 2);
  const auto want = dev[0]->run(testing::all_entries(a_doc));
  auto a_seen = watch(0, a_doc);
  // B holds the document too.
  auto [b_doc, b_seen] = join(1, a_doc, 0);
  ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, want); }));
  // A plain dial.
  for (const auto& [to, refused] : {std::pair{size_t{1}, false}, std::pair{size_t{2}, true}}) {
    auto r = dev[0]->run(dev[0]->endpoint().connect(dev[to]->addr(), quic::alpn_bytes(net::kAlpn)));
    EXPECT_EQ(r.has_value(), !refused) << to;
  }
  // A download of content A lacks, from C alone: the attempt fails and the download with it.
  std::array<uint8_t, 32> raw;
  raw.fill(0x5a);
  const auto items = dev[0]->run(quic_attempts(dev[0]->endpoint(), dev[0]->blobs(), {Hash(raw)}, dev[2]->id()));
  EXPECT_EQ(items, (std::vector<std::string>{"attempt failed", "error"}));
  // A sync with C: a failed sync for C, while one with B succeeds.
  ASSERT_TRUE(dev[0]->run(a_doc.start_sync({dev[2]->addr(), dev[1]->addr()})));
  ASSERT_TRUE(testing::eventually([&] {
    const auto s = a_seen->syncs();
    return std::ranges::any_of(s, [&](const SyncEvent& e) { return e.peer == dev[2]->id(); }) &&
           std::ranges::any_of(s, [&](const SyncEvent& e) { return e.peer == dev[1]->id(); });
  }));
  const auto syncs = a_seen->syncs();
  EXPECT_TRUE(std::ranges::any_of(syncs, [&](const SyncEvent& e) { return e.peer == dev[1]->id() && e.result; }));
  for (const auto& s : syncs) {
    if (s.peer == dev[2]->id()) {
      EXPECT_FALSE(s.result.has_value());
    }
  }
}

// --- a provider cut during a download ---

// A's blob provider: the first connection waits at the gate and is then closed under its requests; while the
// provider is down every connection is closed at once (and counted); once it is back, connections are served.
struct ProviderCut {
  testing::Gate gate;
  std::atomic<bool> cut_first{false};
  std::atomic<bool> down{false};
  std::atomic<size_t> refused{0};
};

class CutProvider final : public ProtocolHandler {
 public:
  CutProvider(std::shared_ptr<const ProtocolHandler> inner, std::shared_ptr<ProviderCut> cut)
      : inner_(std::move(inner)), cut_(std::move(cut)) {}
  std::string debug() const override { return "CutProvider"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override {
    const bool first = !cut_->cut_first.exchange(true);
    if (first) co_await cut_->gate.pass();
    if (first || cut_->down.load()) {
      if (!first) cut_->refused.fetch_add(1);
      const std::string why = "provider gone";
      conn.close(1, std::span(reinterpret_cast<const std::uint8_t*>(why.data()), why.size()));
      co_return std::unexpected(AcceptError(AcceptError::NotAllowed));
    }
    auto op = inner_->accept(std::move(conn));
    co_return co_await std::move(op);
  }
  asio::awaitable<void> shutdown() const override {
    cut_->gate.open();
    auto op = inner_->shutdown();
    co_await std::move(op);
  }

 private:
  std::shared_ptr<const ProtocolHandler> inner_;
  std::shared_ptr<ProviderCut> cut_;
};

TEST_F(QuicDevices, AProviderCutDuringADownloadAndBackLaterDeliversTheContentWithNoNewInsert) {
  auto cut = std::make_shared<ProviderCut>();
  testing::QuicLiveDeviceOptions a_options;
  a_options.wrap = [cut](const std::string& alpn, std::shared_ptr<const ProtocolHandler> h)
      -> std::shared_ptr<const ProtocolHandler> {
    if (alpn != "/pemu-bytes/4") return h;
    return std::make_shared<CutProvider>(std::move(h), cut);
  };
  add(91, std::move(a_options));
  add(92);
  const Doc a_doc = write_doc(0, 3);
  const auto want = dev[0]->run(testing::all_entries(a_doc));
  ASSERT_EQ(want.size(), 3u);
  auto [b_doc, b_seen] = join(1, a_doc, 0);

  // The join's sync brought the entries; their download reached A and waits there. Now A's provider goes away.
  cut->gate.wait_arrival();
  cut->down.store(true);
  cut->gate.open();
  // B asks A for the content again (its retry of missing content) and is refused.
  ASSERT_TRUE(testing::eventually([&] { return cut->refused.load() >= 1; }));
  const auto there = dev[1]->run(testing::all_entries(b_doc));
  EXPECT_EQ(there, want);
  EXPECT_LT(dev[1]->run(testing::complete_contents(dev[1]->blobs(), there)), want.size());

  // A's provider is back: the content arrives without anything new being written on either side.
  cut->down.store(false);
  ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, want); }));
  EXPECT_EQ(dev[0]->run(testing::all_entries(a_doc)), want);
  ASSERT_TRUE(testing::eventually([&] { return b_seen->count<live_event::ContentReady>() == want.size(); }));
}

}  // namespace
}  // namespace pemu::docs::engine
