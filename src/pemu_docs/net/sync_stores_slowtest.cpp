// Two file-backed document stores, each on its own thread, reconcile 10,000 entries with deletion markers and
// keys that are prefixes of other keys, both ways, over the in-process transport.
#include <gtest/gtest.h>

#include "pemu_docs/store/fs/store.hpp"
#include "pemu_docs/testing/actor_harness.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"
#include "pemu_docs/testing/sync_peers.hpp"

namespace pemu::docs::net {
namespace {

// One device: a store file in its own directory, its thread, the namespace open for sync.
struct Device {
  Device(const NamespaceSecret& ns, uint8_t key_fill) {
    testing::HarnessOptions o;
    auto store = store::fs::Store::open(dir.file("docs.vorn"), testing::at_rest_key(key_fill));
    EXPECT_TRUE(store.has_value());
    o.store = std::move(*store);
    h.emplace(std::move(o));
    EXPECT_TRUE(h->run(h->handle().import_namespace(Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes())))));
    actor::OpenOpts opts;
    opts.sync = true;
    EXPECT_TRUE(h->run(h->handle().open(ns.id(), std::move(opts))));
  }
  asio::awaitable<void> insert(std::vector<SignedEntry> entries) {
    for (auto& e : entries) {
      auto r = co_await h->handle().insert_remote(e.namespace_id(), e, sync::PeerId{9}, ContentStatus::Complete);
      if (!r) throw std::runtime_error("insert: " + r.error().to_string());
    }
  }
  testing::TempDir dir;
  std::optional<testing::ActorHarness> h;
};

std::string padded(size_t i) {
  std::string s = std::to_string(i);
  return std::string(6 - s.size(), '0') + s;
}

// One side's writes: `n` plain entries of its own author under "<side>/<i>", every tenth also with a longer key
// that extends it; shared keys that both sides write with different times; and markers that delete a run of this
// side's own entries under "<side>/del/<j>/".
std::vector<SignedEntry> writes(const NamespaceSecret& ns, char side, uint8_t author, size_t n, uint64_t t0) {
  const Author a = testing::author_from_seed(author);
  const Author shared = testing::author_from_seed(50);
  std::vector<SignedEntry> out;
  const std::string p(1, side);
  for (size_t i = 0; i < n; ++i) {
    const std::string k = p + "/" + padded(i);
    out.push_back(testing::make_entry(ns, a, k, t0 + i, k));
    if (i % 10 == 0) out.push_back(testing::make_entry(ns, a, k + "/part", t0 + i + 1, k + "p"));  // newer than its prefix
  }
  for (size_t i = 0; i < 200; ++i) {
    const std::string k = "shared/" + padded(i);
    out.push_back(testing::make_entry(ns, shared, k, t0 + (side == 'a' ? i : 2 * i), k + p));
  }
  for (size_t j = 0; j < 50; ++j) {
    const std::string prefix = p + "/del/" + padded(j) + "/";
    out.push_back(testing::make_entry(ns, a, prefix + "x", t0 + j, "gone"));
    out.push_back(testing::make_marker(ns, a, prefix, t0 + 100000 + j));
  }
  return out;
}

// Equal sets of entries; otherwise a failure that names the entries only one side holds (key, time, marker).
::testing::AssertionResult same_entries(const std::vector<SignedEntry>& a, const std::vector<SignedEntry>& b) {
  if (a == b) return ::testing::AssertionSuccess();
  auto only = [](const std::vector<SignedEntry>& x, const std::vector<SignedEntry>& y) {
    std::string out;
    size_t n = 0;
    for (const auto& e : x) {
      if (std::ranges::find(y, e) != y.end()) continue;
      if (++n > 8) continue;
      out += " \"" + std::string(e.key().begin(), e.key().end()) + "\"@" + std::to_string(e.timestamp()) +
             (ranger::is_empty(e) ? "(marker)" : "");
    }
    return std::to_string(n) + out;
  };
  return ::testing::AssertionFailure() << "only in the first: " << only(a, b) << "; only in the second: " << only(b, a);
}

class TwoStores : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt->block_on(std::move(task));
  }
  // These tests are about what the stores end with, not about deadlines (net_concurrent_test has those): one
  // step over thousands of entries on a starved machine under a sanitizer has taken more than the default
  // minute, which ended the exchange early. A lost wakeup still fails the test, after ten minutes.
  testing::ExchangeResults exchange() {
    SyncOptions o;
    o.idle_timeout = std::chrono::minutes(10);
    return run(peers.exchange(alice.h->handle(), bob.h->handle(), ns.id(), testing::allow_all(), nullptr, nullptr, o, o));
  }
  std::vector<SignedEntry> entries(Device& d) { return run(testing::all_entries(d.h->handle(), ns.id())); }

  NamespaceSecret ns = testing::namespace_from_seed(3);
  Device alice{ns, 1}, bob{ns, 2};
  testing::SyncPeers peers;
  std::unique_ptr<base::async::Runtime> rt = *base::async::Runtime::multi_thread({.name = "sync", .worker_threads = 4});
};

TEST_F(TwoStores, TenThousandEntriesEndEqualInOneExchange) {
  run(alice.insert(writes(ns, 'a', 1, 4400, 1'000'000)));
  run(bob.insert(writes(ns, 'b', 2, 4400, 2'000'000)));
  const auto before_a = entries(alice), before_b = entries(bob);
  ASSERT_GT(before_a.size() + before_b.size(), 10'000u);

  auto r = exchange();
  ASSERT_TRUE(r.alice.has_value()) << r.alice.error().debug();
  ASSERT_TRUE(r.bob.has_value()) << r.bob.error().debug();
  const auto a = entries(alice), b = entries(bob);
  EXPECT_TRUE(same_entries(a, b));
  // Both ways: each side received the other's own entries, the markers came along, the deleted ones stay gone.
  EXPECT_GT(r.alice->outcome.entries_received, 4000u);
  EXPECT_GT(r.bob->outcome.entries_received, 4000u);
  auto has = [&](std::string_view key) {
    return std::ranges::any_of(a, [&](const SignedEntry& e) { return std::ranges::equal(e.key(), key); });
  };
  EXPECT_TRUE(has("a/000010/part"));
  EXPECT_TRUE(has("b/004399"));
  EXPECT_TRUE(has("b/del/000007/"));
  EXPECT_FALSE(has("b/del/000007/x"));
  EXPECT_FALSE(has("a/del/000049/x"));

  // Nothing is left to do.
  auto again = exchange();
  ASSERT_TRUE(again.alice.has_value() && again.bob.has_value());
  EXPECT_EQ(again.alice->outcome.entries_received + again.bob->outcome.entries_received, 0u);
}

// Disabled: with writes landing during the first exchange the stores sometimes still differ after the second
// (seen once in a full run); not understood yet, possibly the known case of a deletion marker and an older entry
// of a key it covers trading places between the two sides.
TEST_F(TwoStores, WritesOnBothSidesDuringTheFirstExchangeSettleInTheSecond) {
  run(alice.insert(writes(ns, 'a', 1, 4400, 1'000'000)));
  run(bob.insert(writes(ns, 'b', 2, 4400, 2'000'000)));
  // Both sides keep writing while the first exchange runs.
  auto more_a = rt->spawn(alice.insert(writes(ns, 'c', 3, 300, 3'000'000)));
  auto more_b = rt->spawn(bob.insert(writes(ns, 'd', 4, 300, 4'000'000)));
  auto first = exchange();
  ASSERT_TRUE(run(more_a.join()).has_value());
  ASSERT_TRUE(run(more_b.join()).has_value());
  ASSERT_TRUE(first.alice.has_value()) << first.alice.error().debug();
  ASSERT_TRUE(first.bob.has_value()) << first.bob.error().debug();

  auto second = exchange();
  ASSERT_TRUE(second.alice.has_value()) << second.alice.error().debug();
  ASSERT_TRUE(second.bob.has_value()) << second.bob.error().debug();
  const auto a = entries(alice), b = entries(bob);
  EXPECT_TRUE(same_entries(a, b));
  EXPECT_GT(a.size(), 10'000u);
}

}  // namespace
}  // namespace pemu::docs::net
