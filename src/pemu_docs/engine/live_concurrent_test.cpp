// The live engine between whole devices on the in-memory network (blob store, document store, gossip,
// downloader, engine and documents interface each): a document written on one device reaches two others joined
// through it alone, entries and content alike, and subscribers hear PendingContentReady once the content is in;
// writes on all three at once converge; a subscriber that never reads stops nothing and is told it lagged; insert
// events lost to a full channel are found by a rescan; a non-member is refused by every handler and its dial is a
// failed sync; a sync task that throws counts as a failed sync and the engine goes on.
#include "pemu_docs/engine/live.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "pemu/testing/quic_transport.hpp"
#include "pemu_docs/engine/engine.hpp"
#include "pemu_docs/testing/docs_node.hpp"
#include "pemu_docs/testing/live_device.hpp"
#include "pemu_docs/testing/live_events.hpp"
#include "pemu_docs/testing/wait.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::engine {
namespace {

namespace async = base::async;
using api::Doc;
using api::LiveEventStream;
using testing::LiveDevice;
using testing::LiveSeen;
using namespace std::chrono_literals;

std::vector<uint8_t> live_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Content of entry `i` written by device `dev`: distinct per entry, a few KiB.
std::vector<uint8_t> live_content(size_t dev, size_t i) {
  std::vector<uint8_t> v(2048 + i % 7 * 100);
  for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(k * 31 + i * 7 + dev * 101);
  return v;
}

class LiveDevices : public ::testing::Test {
 protected:
  void make(size_t n, testing::LiveDeviceOptions options = {}) {
    for (size_t i = 0; i < n; ++i)
      dev.push_back(std::make_unique<LiveDevice>(net, static_cast<uint8_t>(70 + i), *rt, dirs[i].path(), options));
  }
  void TearDown() override {
    for (auto& d : dev) d->stop();
    for (auto& r : readers) (void)rt->block_on(r.join());
  }

  // A new document on device `at` with `n` entries (content included) by its default author.
  Doc write_doc(size_t at, size_t n) {
    auto doc = dev[at]->run([](api::DocsApi api) -> asio::awaitable<std::optional<Doc>> {
      auto id = co_await api.create();
      if (!id) co_return std::nullopt;
      auto opened = co_await api.open(*id);
      if (!opened || !*opened) co_return std::nullopt;
      co_return std::move(**opened);
    }(dev[at]->api()));
    EXPECT_TRUE(doc.has_value());
    write(at, *doc, "a", n);
    return *doc;
  }
  void write(size_t at, const Doc& doc, const std::string& prefix, size_t n) {
    const AuthorId author = dev[at]->run(dev[at]->api().default_author_id()).value();
    for (size_t i = 0; i < n; ++i)
      ASSERT_TRUE(dev[at]->run(doc.set_bytes(author, live_bytes(prefix + std::to_string(i)), live_content(at, i))));
  }
  // Joins device `at` through a ticket naming device `through` only; its events are read into the result.
  std::pair<Doc, std::shared_ptr<LiveSeen>> join(size_t at, const Doc& shared_from, size_t through) {
    auto ticket = dev[through]->run(shared_from.share(api::ShareMode::Write, api::AddrInfoOptions::Id));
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
  // Whether the device holds exactly `want` entries of the document, each with its whole content.
  bool holds(size_t at, const Doc& doc, const std::vector<Entry>& want) {
    auto here = dev[at]->run(testing::all_entries(doc));
    if (here != want) return false;
    return dev[at]->run(testing::complete_contents(dev[at]->blobs(), here)) == here.size();
  }

  std::unique_ptr<async::Runtime> rt = async::testing::make_runtime(4);
  quic::memory::Network net;
  testing::TempDir dirs[4];
  std::vector<std::unique_ptr<LiveDevice>> dev;
  std::vector<async::JoinHandle<void>> readers;
};

TEST_F(LiveDevices, BAndCJoinedThroughAOnlyEndWithEveryEntryAndEveryBlobThenPendingContentReady) {
  make(3);
  const Doc a_doc = write_doc(0, 200);
  const auto want = dev[0]->run(testing::all_entries(a_doc));
  ASSERT_EQ(want.size(), 200u);
  auto [b_doc, b_seen] = join(1, a_doc, 0);
  ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, want); }));
  // C comes later, and knows only A too.
  auto [c_doc, c_seen] = join(2, a_doc, 0);
  ASSERT_TRUE(testing::eventually([&] { return holds(2, c_doc, want); }));
  for (auto* seen : {b_seen.get(), c_seen.get()}) {
    // Every content arrived, and the announcement that nothing is pending came after the last of them.
    ASSERT_TRUE(testing::eventually([&] {
      return seen->last<live_event::PendingContentReady>() > seen->last<live_event::ContentReady>();
    }));
    EXPECT_GE(seen->count<live_event::ContentReady>(), 1u);
    // The sync dialled to join, with A, succeeded (neighbours met through gossip may have synced too).
    const auto syncs = seen->syncs();
    EXPECT_TRUE(std::ranges::any_of(syncs, [&](const SyncEvent& s) {
      return s.origin == SyncOrigin::connect(SyncReason::DirectJoin) && s.peer == dev[0]->id() && s.result.has_value();
    }));
  }
}

TEST_F(LiveDevices, WritesOnAllThreeAtOnceConverge) {
  make(3);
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
    return at_a.size() == 5 + 3 * 40 && holds(1, b_doc, at_a) && holds(2, c_doc, at_a) && holds(0, a_doc, at_a);
  });
  if (!converged) {
    for (size_t i = 0; i < 3; ++i) {
      const auto here = dev[i]->run(testing::all_entries(*docs[i]));
      ADD_FAILURE() << "device " << i << ": " << here.size() << " entries, "
                    << dev[i]->run(testing::complete_contents(dev[i]->blobs(), here)) << " contents";
    }
  }
}

TEST_F(LiveDevices, ASubscriberThatNeverReadsStopsNothingAndIsToldItLagged) {
  make(2);
  auto a_id = dev[0]->run(dev[0]->api().create());
  ASSERT_TRUE(a_id.has_value());
  const Doc a_doc(dev[0]->api().client(), *a_id);
  auto [b_doc, b_seen] = join(1, a_doc, 0);
  // B subscribes once more and never reads: both its channels fill up.
  auto idle = dev[1]->run(b_doc.subscribe());
  ASSERT_TRUE(idle.has_value());
  write(0, a_doc, "x", 300);
  const auto want = dev[0]->run(testing::all_entries(a_doc));
  ASSERT_EQ(want.size(), 300u);
  ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, want); }));
  // Reading it now: what fit, then the notice of what did not.
  auto notice = dev[1]->run([](LiveEventStream s) -> asio::awaitable<std::optional<std::string>> {
    for (;;) {
      auto item = co_await s.next();
      if (!item) co_return std::nullopt;
      if (!*item) co_return (*item).error().to_string();
    }
  }(std::move(*idle)));
  ASSERT_TRUE(notice.has_value());
  EXPECT_NE(notice->find("lagged"), std::string::npos) << *notice;
}

TEST_F(LiveDevices, InsertEventsLostToALagAreFoundByARescanAndTheirContentFetched) {
  // Room for two events: the join's sync brings sixty at once, and most of them are lost on the way.
  testing::LiveDeviceOptions options;
  options.replica_events_capacity = 2;
  make(2, options);
  const Doc a_doc = write_doc(0, 60);
  const auto want = dev[0]->run(testing::all_entries(a_doc));
  ASSERT_EQ(want.size(), 60u);
  auto [b_doc, b_seen] = join(1, a_doc, 0);
  ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, want); }));
}

TEST_F(LiveDevices, ANonMemberIsRefusedBeforeAnyHandlerAndItsDialFailsWhileAMemberIsServed) {
  // A admits B only; C is no member of A's vault.
  const auto b_id = pemu_base::PublicKey::from_bytes(quic::testing::test_id(71)).value();
  testing::LiveDeviceOptions options;
  options.peer_check = [b_id](const pemu_base::PublicKey& p) { return p == b_id; };
  dev.push_back(std::make_unique<LiveDevice>(net, 70, *rt, dirs[0].path(), options));
  dev.push_back(std::make_unique<LiveDevice>(net, 71, *rt, dirs[1].path()));
  dev.push_back(std::make_unique<LiveDevice>(net, 72, *rt, dirs[2].path()));
  ASSERT_EQ(dev[1]->id(), b_id);
  const Doc a_doc = write_doc(0, 3);
  const auto want = dev[0]->run(testing::all_entries(a_doc));
  auto [b_doc, b_seen] = join(1, a_doc, 0);
  ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, want); }));
  // C's dial to A ends as a failed sync, not a stall, and nothing of the document reaches it.
  auto [c_doc, c_seen] = join(2, a_doc, 0);
  ASSERT_TRUE(testing::eventually([&] { return !c_seen->syncs().empty(); }));
  const SyncEvent refused = c_seen->syncs().front();
  EXPECT_EQ(refused.peer, dev[0]->id());
  EXPECT_FALSE(refused.result.has_value());
  EXPECT_TRUE(dev[2]->run(testing::all_entries(c_doc)).empty());
  // A never heard of C: no sync with it was reported there.
  auto a_seen = watch(0, a_doc);
  // B's dial is refused at B while B still closes a sync with A that its neighbours started (A may have reported
  // that one before the watch began): B is asked again until A reports one.
  size_t polls = 0;
  ASSERT_TRUE(testing::eventually([&] {
    if (polls++ % 50 == 0) {
      EXPECT_TRUE(dev[1]->run(b_doc.start_sync({pemu_base::EndpointAddr(dev[0]->id())})));
    }
    return !a_seen->syncs().empty();
  }));
  for (const auto& s : a_seen->syncs()) EXPECT_NE(s.peer, dev[2]->id());
}

// Throws from connect the first time: the sync task ends without a result.
class ThrowOnceDialer final : public Dialer {
 public:
  explicit ThrowOnceDialer(std::shared_ptr<const Dialer> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<Connection, base::AnyError>> connect(pemu_base::EndpointAddr addr,
                                                                     quic::Bytes alpn) const override {
    if (!thrown_.exchange(true)) throw std::runtime_error("dialer broke");
    auto op = inner_->connect(std::move(addr), std::move(alpn));
    co_return co_await std::move(op);
  }

 private:
  std::shared_ptr<const Dialer> inner_;
  mutable std::atomic<bool> thrown_{false};
};

TEST_F(LiveDevices, ASyncTaskThatThrowsIsAFailedSyncAndTheEngineGoesOn) {
  testing::LiveDeviceOptions options;
  options.sync_dialer = [](std::shared_ptr<const Dialer> d) -> std::shared_ptr<const Dialer> {
    return std::make_shared<ThrowOnceDialer>(std::move(d));
  };
  make(2, options);
  const Doc a_doc = write_doc(0, 3);
  const auto want = dev[0]->run(testing::all_entries(a_doc));
  auto [b_doc, b_seen] = join(1, a_doc, 0);
  // The join's dial threw on B: a failed sync with A, reported as such.
  ASSERT_TRUE(testing::eventually([&] { return !b_seen->syncs().empty(); }));
  const SyncEvent first = b_seen->syncs().front();
  EXPECT_EQ(first.peer, dev[0]->id());
  ASSERT_FALSE(first.result.has_value());
  EXPECT_NE(first.result.error().find("sync task failed"), std::string::npos) << first.result.error();
  // The engine goes on: the peer is idle again and a later start syncs the document.
  ASSERT_TRUE(dev[1]->run(b_doc.start_sync({pemu_base::EndpointAddr(dev[0]->id())})));
  ASSERT_TRUE(testing::eventually([&] { return holds(1, b_doc, want); }));
}

}  // namespace
}  // namespace pemu::docs::engine
