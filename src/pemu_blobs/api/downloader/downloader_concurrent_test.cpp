// Tests of the downloader against the real provider and scripted providers on the in-process network: the item
// sequence of each way a download can go (one table), the caller dropping its progress, a download never
// awaited, handles dropped while downloads run, two downloads of one hash, a task that throws, the request
// conversions and the store's downloader.
#include "pemu_blobs/api/downloader/downloader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "pemu_blobs/api/downloader/strategy.hpp"
#include "pemu_blobs/api/remote/test_peers.hpp"

namespace pemu::blobs::api::downloader::downloader_tests {

using namespace get_testing;
using namespace std::chrono_literals;
using pemu_base::PublicKey;

// Forwards to the client's dialer and counts the dials per remote.
class CountingDialer final : public Dialer {
 public:
  explicit CountingDialer(const Dialer& inner) : inner_(inner) {}
  asio::awaitable<std::expected<Connection, base::AnyError>> connect(pemu_base::EndpointAddr addr,
                                                                     quic::Bytes alpn) const override {
    {
      std::lock_guard l(mu_);
      ++dials_[addr.id()];
    }
    co_return co_await inner_.connect(std::move(addr), std::move(alpn));
  }
  int dials() const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& [id, k] : dials_) n += k;
    return n;
  }

 private:
  const Dialer& inner_;
  mutable std::mutex mu_;
  mutable std::map<PublicKey, int> dials_;
};

// The stores and nodes of Peers (the real provider is node 2), plus two scripted providers under the blob
// protocol's ALPN (nodes 3 and 4), an id nobody answers for (node 9), and a downloader on the client.
class Rig {
 public:
  Rig() {
    for (uint8_t seed : {3, 4}) {
      auto state = std::make_shared<ScriptState>();
      auto node = pemu::testing::MemoryNode::spawn(
          peers.net(), seed, {{std::string(kBlobsAlpn), std::make_shared<ScriptedProvider>(state)}},
          peers.rt().handle());
      EXPECT_TRUE(node);
      scripts.push_back(state);
      nodes.push_back(std::move(node));
    }
    dialer = std::make_shared<CountingDialer>(peers.dialer());
    downloader.emplace(store_downloader(peers.b(), dialer, peers.rt().handle()));
  }
  ~Rig() {
    downloader.reset();
    for (auto& n : nodes) peers.run(n->shutdown());
  }

  PublicKey good() const { return peers.server_id(); }
  PublicKey scripted(size_t i) const { return nodes[i]->id(); }
  static PublicKey offline() {
    std::array<uint8_t, 32> k;
    k.fill(9);
    return pemu_base::SecretKey::from_bytes(k).public_key();
  }

  Peers peers;
  std::vector<std::shared_ptr<ScriptState>> scripts;
  std::vector<std::unique_ptr<pemu::testing::MemoryNode>> nodes;
  std::shared_ptr<CountingDialer> dialer;
  std::optional<Downloader> downloader;
};

// A short form of an item: "attempt:<who>", "failed:<who>", "done", "progress:<n>", "error:<text>", "partfailed".
struct Names {
  std::map<PublicKey, std::string> who;
  std::string operator()(const DownloadProgressItem& it) const {
    return std::visit(
        [&](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, item::Error>) return "error:" + v.error.to_string();
          if constexpr (std::is_same_v<V, item::ProviderAttempt>) return "attempt:" + name(v.id);
          if constexpr (std::is_same_v<V, item::AttemptFailed>) return "failed:" + name(v.id);
          if constexpr (std::is_same_v<V, item::PartDone>) return "done";
          if constexpr (std::is_same_v<V, item::Progress>) return "progress:" + std::to_string(v.bytes);
          if constexpr (std::is_same_v<V, item::PartFailed>) return "partfailed";
          return "?";
        },
        it);
  }
  std::string name(const PublicKey& id) const {
    auto i = who.find(id);
    return i == who.end() ? "?" : i->second;
  }
};

// Every item of a download's stream.
std::vector<DownloadProgressItem> items_of(Rig& rig, DownloadProgress progress) {
  auto go = [&]() -> asio::awaitable<std::vector<DownloadProgressItem>> {
    std::vector<DownloadProgressItem> out;
    auto rx = co_await std::move(progress).stream();
    EXPECT_TRUE(rx.has_value());
    if (!rx) co_return out;
    for (;;) {
      auto it = co_await rx->recv();
      if (!it) break;
      out.push_back(std::move(*it));
    }
    co_return out;
  };
  return rig.peers.run(go());
}

// The items' short forms with runs of progress folded into "progress:<first>..<last>".
std::vector<std::string> shape(const Names& names, const std::vector<DownloadProgressItem>& items) {
  std::vector<std::string> out;
  std::optional<std::pair<uint64_t, uint64_t>> run;
  auto flush = [&] {
    if (run) out.push_back("progress:" + std::to_string(run->first) + ".." + std::to_string(run->second));
    run.reset();
  };
  for (const auto& it : items) {
    if (auto* p = std::get_if<item::Progress>(&it)) {
      if (!run) run.emplace(p->bytes, p->bytes);
      run->second = p->bytes;
      continue;
    }
    flush();
    out.push_back(names(it));
  }
  flush();
  return out;
}

TEST(Downloader, ItemSequences) {
  const TestBlob blob = TestBlob::make(200 * 1024, 7);
  const std::string unable = "Unable to download " + blob.hash.to_hex();
  struct Case {
    std::string name;
    bool local;                       // the blob is complete in the local store before
    std::vector<std::string> providers;  // "good", "cut", "rest", "offline"
    std::vector<std::string> expected;   // with "progress:*" for a run of progress ending at the blob's size
    std::string error;                // complete()'s error, empty for success
  };
  const std::vector<Case> cases = {
      {"complete locally, two providers", true, {"good", "rest"}, {"attempt:good"}, ""},
      // A deliberate change: content the store holds is a success even with nobody to ask.
      {"complete locally, no provider", true, {}, {}, ""},
      {"first unreachable, second serves", false, {"offline", "good"},
       {"attempt:offline", "failed:offline", "attempt:good", "progress:*", "done"}, ""},
      {"first cut half way, second asked the rest", false, {"cut", "rest"},
       {"attempt:cut", "progress:cut", "failed:cut", "attempt:rest", "progress:*", "done"}, ""},
      {"all fail", false, {"offline", "cut"},
       {"attempt:offline", "failed:offline", "attempt:cut", "progress:cut", "failed:cut", "error:" + unable}, unable},
      {"none at all", false, {}, {"error:" + unable}, unable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Names names{{{rig.good(), "good"}, {rig.scripted(0), "cut"}, {rig.scripted(1), "rest"}, {Rig::offline(), "offline"}}};
    std::map<std::string, PublicKey> ids{{"good", rig.good()}, {"cut", rig.scripted(0)}, {"rest", rig.scripted(1)},
                                         {"offline", Rig::offline()}};
    rig.peers.add(rig.peers.a(), blob.data);
    if (c.local) rig.peers.add(rig.peers.b(), blob.data);
    // "cut" sends the first half of what is asked and closes the connection; "rest" answers what is asked.
    rig.scripts[0]->set([&](const Vec& req) {
      Vec all = answer_of(blob, root_ranges_of(req));
      all.resize(all.size() / 2);
      return Script{all, Script::End::Close};
    });
    rig.scripts[1]->set([&](const Vec& req) { return Script{answer_of(blob, root_ranges_of(req)), Script::End::Finish}; });
    std::vector<PublicKey> providers;
    for (const auto& p : c.providers) providers.push_back(ids.at(p));

    auto items = items_of(rig, rig.downloader->download(blob.hash, providers));
    auto got = shape(names, items);
    // Progress runs: those of a completing attempt end at the blob's size; a cut attempt's stop short of it.
    std::vector<std::string> want;
    uint64_t after_cut = 0;
    for (size_t i = 0; i < got.size() && i < c.expected.size(); ++i) {
      if (c.expected[i] == "progress:*" || c.expected[i] == "progress:cut") {
        ASSERT_EQ(got[i].rfind("progress:", 0), 0u) << got[i];
        const auto dots = got[i].find("..");
        const uint64_t first = std::stoull(got[i].substr(9, dots - 9));
        const uint64_t last = std::stoull(got[i].substr(dots + 2));
        if (c.expected[i] == "progress:*") {
          EXPECT_EQ(last, blob.size());
          // An attempt counts from what was already stored (its first item is a parent: no payload yet).
          EXPECT_EQ(first, after_cut);
        } else {
          EXPECT_LT(last, blob.size());
          EXPECT_GT(last, 0u);
          after_cut = last;
        }
        want.push_back(got[i]);
      } else {
        want.push_back(c.expected[i]);
      }
    }
    for (size_t i = want.size(); i < c.expected.size(); ++i) want.push_back(c.expected[i]);
    EXPECT_EQ(got, want);
    if (c.expected.empty() || c.local) {
      EXPECT_EQ(rig.dialer->dials(), 0);  // nothing is dialled for content already here
    }
    // The resumed attempt asked only for the chunks the cut one did not store.
    if (c.name.find("second asked the rest") != std::string::npos) {
      auto reqs = rig.scripts[1]->received();
      ASSERT_EQ(reqs.size(), 1u);
      const auto asked = root_ranges_of(reqs[0]);
      EXPECT_FALSE(asked.is_empty());
      EXPECT_NE(asked, hashweave::ChunkRanges::all());
      EXPECT_EQ(rig.peers.read(rig.peers.b(), blob.hash), blob.data);
    }
    // complete() on a second download of the same content agrees.
    auto done = rig.peers.run(rig.downloader->download(blob.hash, providers).complete());
    if (c.error.empty() || c.name == "first cut half way, second asked the rest") {
      EXPECT_TRUE(done.has_value()) << done.error().to_string();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().to_string(), c.error);
      EXPECT_EQ(c.error.size(), std::string("Unable to download ").size() + 64);
    }
  }
}

TEST(Downloader, CallerDroppingItsProgressStopsTheDownload) {
  Rig rig;
  const TestBlob blob = TestBlob::make(4 << 20, 3);
  rig.peers.add(rig.peers.a(), blob.data);
  const std::vector<PublicKey> providers{rig.good()};
  auto go = [&]() -> asio::awaitable<void> {
    auto progress = rig.downloader->download(blob.hash, providers);
    auto rx = co_await std::move(progress).stream();
    EXPECT_TRUE(rx.has_value());
    if (!rx) co_return;
    for (;;) {
      auto it = co_await rx->recv();
      if (!it || std::holds_alternative<item::Progress>(*it)) break;
    }
    // The receiver goes here, mid-transfer: the task's next progress send fails.
  };
  rig.peers.run(go());
  auto monitor = rig.downloader->monitor();
  while (monitor.running() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(monitor.received(), 1u);
  EXPECT_NE(rig.peers.bitfield(rig.peers.b(), blob.hash).ranges(), hashweave::ChunkRanges::all());
}

TEST(Downloader, NeverAwaitedSendsNothing) {
  Rig rig;
  const TestBlob blob = TestBlob::make(10000, 4);
  rig.peers.add(rig.peers.a(), blob.data);
  { auto unused = rig.downloader->download(blob.hash, std::vector<PublicKey>{rig.good()}); }
  // A later download goes through the same inbox: once it is done, the first would have been received too.
  auto done = rig.peers.run(rig.downloader->download(Hash::empty(), std::vector<PublicKey>{}).complete());
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(rig.downloader->monitor().received(), 1u);
  EXPECT_EQ(rig.dialer->dials(), 0);
  EXPECT_NE(rig.peers.bitfield(rig.peers.b(), blob.hash).ranges(), hashweave::ChunkRanges::all());
}

TEST(Downloader, HandlesDroppedWhileThreeRunThenTheActorEnds) {
  Rig rig;
  std::vector<TestBlob> blobs;
  for (uint64_t s = 0; s < 3; ++s) {
    blobs.push_back(TestBlob::make(1 << 20, 10 + s));
    rig.peers.add(rig.peers.a(), blobs.back().data);
  }
  auto monitor = rig.downloader->monitor();
  std::vector<async::JoinHandle<std::expected<void, base::AnyError>>> runs;
  for (const auto& b : blobs)
    runs.push_back(rig.peers.rt().spawn(rig.downloader->download(b.hash, std::vector<PublicKey>{rig.good()}).complete()));
  while (monitor.received() < 3) std::this_thread::sleep_for(1ms);
  rig.downloader.reset();  // the last handle: running downloads go on
  for (auto& r : runs) {
    auto res = rig.peers.run(r.join());
    ASSERT_TRUE(res.has_value());
    EXPECT_TRUE(res->has_value()) << res->error().to_string();
  }
  rig.peers.run(monitor.stopped());
  EXPECT_TRUE(monitor.actor_stopped());
  for (const auto& b : blobs) EXPECT_EQ(rig.peers.read(rig.peers.b(), b.hash), b.data);
}

TEST(Downloader, TwoDownloadsOfOneHash) {
  Rig rig;
  const TestBlob blob = TestBlob::make(300 * 1024, 5);
  rig.peers.add(rig.peers.a(), blob.data);
  auto one = rig.peers.rt().spawn(rig.downloader->download(blob.hash, std::vector<PublicKey>{rig.good()}).complete());
  auto two = rig.peers.rt().spawn(rig.downloader->download(blob.hash, std::vector<PublicKey>{rig.good()}).complete());
  for (auto* r : {&one, &two}) {
    auto res = rig.peers.run(r->join());
    ASSERT_TRUE(res.has_value());
    EXPECT_TRUE(res->has_value()) << res->error().to_string();
  }
  EXPECT_EQ(rig.downloader->monitor().received(), 2u);
  EXPECT_EQ(rig.dialer->dials(), 1);  // the pool shares one connection
  EXPECT_EQ(rig.peers.read(rig.peers.b(), blob.hash), blob.data);
}

// A provider source that breaks.
class Throwing final : public ContentDiscovery {
 public:
  std::string debug() const override { return "Throwing"; }
  std::unique_ptr<ProviderStream> find_providers(HashAndFormat) const override {
    throw std::runtime_error("discovery broke");
  }
};

TEST(Downloader, TaskThatThrowsFails) {
  Rig rig;
  const TestBlob blob = TestBlob::make(5000, 6);
  auto items = items_of(rig, rig.downloader->download(blob.hash, std::make_shared<Throwing>()));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<item::Error>(items[0]));
  EXPECT_EQ(std::get<item::Error>(items[0]).error.to_string(), "download task failed: discovery broke");
  auto done = rig.peers.run(rig.downloader->download(blob.hash, std::make_shared<Throwing>()).complete());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "download task failed");
  // The actor goes on.
  rig.peers.add(rig.peers.a(), blob.data);
  auto next = rig.peers.run(rig.downloader->download(blob.hash, std::vector<PublicKey>{rig.good()}).complete());
  EXPECT_TRUE(next.has_value());
}

TEST(Downloader, RequestConversionsAndContent) {
  const Hash h = TestBlob::make(10, 1).hash;
  const auto raw = into_request(h);
  const auto& g = std::get<GetRequest>(raw.value);
  EXPECT_TRUE(g.ranges.is_blob());
  EXPECT_EQ(content_of(g).format, BlobFormat::Raw);
  EXPECT_EQ(into_request(HashAndFormat::raw(h)), raw);
  const auto seq = into_request(HashAndFormat::hash_seq(h));
  EXPECT_EQ(std::get<GetRequest>(seq.value).ranges, protocol::ChunkRangesSeq::all());
  EXPECT_EQ(content_of(std::get<GetRequest>(seq.value)).format, BlobFormat::HashSeq);
  const auto o = store_pool_options();
  EXPECT_EQ(o.max_connections, 1024u);
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(5));
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(1));
  EXPECT_FALSE(o.on_connect);
}

}  // namespace pemu::blobs::api::downloader::downloader_tests
