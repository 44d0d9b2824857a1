// Tests of split downloads: the parts a request is cut into (child offsets of a hash sequence, one part per hash
// of a GetMany, a root that is no hash sequence, the empty root), the merged byte count, and whole split
// downloads through the downloader with one part failing everywhere.
#include "pemu_blobs/api/downloader/strategy.hpp"

#include <gtest/gtest.h>

#include "pemu_blobs/api/remote/test_peers.hpp"

namespace pemu::blobs::api::downloader::split_tests {

using namespace get_testing;
using pemu_base::PublicKey;
using hashweave::ChunkRanges;

// Builds the content of a hash sequence: the 32 bytes of each hash back to back, in order. Eight
// blobs give 256 bytes, and split_request gets the child count back from that length, 256 / 32 =
// 8.
Vec concat_hashes(const std::vector<TestBlob>& blobs) {
  Vec out;
  for (const auto& b : blobs) out.insert(out.end(), b.hash.bytes().begin(), b.hash.bytes().end());
  return out;
}

// Peers (the real provider is node 2), a pool on the client and a provider list naming node 2.
struct SplitRig {
  // The pool uses the run time owned by `peers`, so `peers` is declared first and destroyed last.
  SplitRig() {
    dialer = peers.shared_dialer();
    pool.emplace(dialer, quic::alpn_bytes(kBlobsAlpn), store_pool_options(), peers.rt().handle());
    providers = std::make_shared<ProviderList>(std::vector<PublicKey>{peers.server_id()});
  }
  // The pool is shut down while the run time can still drive the coroutine; the members are
  // destroyed only after this body.
  ~SplitRig() {
    if (pool) peers.run(pool->shutdown());
  }
  // The parts of `request` as (index, request), or the error's text.
  std::expected<std::vector<std::pair<uint64_t, GetRequest>>, std::string> parts(const FiniteRequest& request) {
    // The lambda captures by reference and its coroutine reads those captures through the closure,
    // so `go` has to stay alive until peers.run has returned the result.
    auto go = [&]() -> asio::awaitable<std::expected<std::vector<std::pair<uint64_t, GetRequest>>, std::string>> {
      util::sink::Drain<DownloadProgressItem> drain;
      auto seq = co_await split_request(request, *providers, *pool, peers.b(), drain);
      if (!seq) co_return std::unexpected(seq.error().to_string());
      std::vector<std::pair<uint64_t, GetRequest>> out;
      for (;;) {
        // PartSeq hands out one part per call and ends with an empty optional; collecting them all
        // here lets the tests compare indices and requests together.
        auto p = (*seq)->next();
        if (!p) break;
        out.push_back(std::move(*p));
      }
      co_return out;
    };
    return peers.run(go());
  }

  Peers peers;
  std::shared_ptr<const Dialer> dialer;
  std::optional<ConnectionPool> pool;
  std::shared_ptr<const ContentDiscovery> providers;
};

// The request PartSeq should give for one child. Offset 0 of a request is the root itself, so the
// first child is offset 1 and the eighth is offset 8.
GetRequest child_part(const Hash& root, uint64_t offset) {
  protocol::ChunkRangesSeqBuilder b;
  b.offset(offset, ChunkRanges::all());
  return GetRequest{root, b.build()};
}

TEST(SplitDownload, Parts) {
  std::vector<TestBlob> children;
  // Size and second argument both vary with `s`, so that no two children are the same blob.
  for (uint64_t s = 0; s < 8; ++s) children.push_back(TestBlob::make(2000 + s, 20 + s));
  const TestBlob root = TestBlob::of(concat_hashes(children));
  // 100 bytes is no multiple of 32 (the remainder is 4), so this blob cannot be taken for a hash
  // sequence.
  const TestBlob raw = TestBlob::make(100, 30);
  struct Case {
    std::string name;
    FiniteRequest request;
    std::vector<std::pair<uint64_t, GetRequest>> parts;
    std::string error;
  };
  protocol::ChunkRangesSeqBuilder two_five;
  two_five.offset(2, ChunkRanges::all()).offset(5, ChunkRanges::all());
  std::vector<std::pair<uint64_t, GetRequest>> all_children;
  // The part index counts from 0 while the offset counts from 1: the part with index 0 asks for
  // offset 1, the one with index 7 for offset 8.
  for (uint64_t i = 0; i < 8; ++i) all_children.emplace_back(i, child_part(root.hash, i + 1));
  const std::vector<Hash> many = {children[0].hash, children[1].hash, children[2].hash};
  const ChunkRanges first_two = ChunkRanges::range(hashweave::ChunkNum{0}, hashweave::ChunkNum{2});
  // The third hash asks for no ranges at all. A GetMany still gives it a part, unlike a Get, where
  // offsets without ranges are skipped.
  const std::vector<ChunkRanges> many_ranges = {ChunkRanges::all(), first_two, ChunkRanges::empty()};
  auto one = [](const ChunkRanges& r) { return protocol::ChunkRangesSeq::from_ranges(std::span(&r, 1)); };
  // In the first case the indices are 0 and 1 although the offsets are 2 and 5, since an index
  // counts the parts produced. The empty root has size 0, which passes the multiple of 32 check
  // and gives zero children, hence no parts and no error.
  const std::vector<Case> cases = {
      {"offsets 2 and 5 of a root of 8", FiniteRequest{GetRequest{root.hash, two_five.build()}},
       {{0, child_part(root.hash, 2)}, {1, child_part(root.hash, 5)}}, ""},
      {"every child", FiniteRequest{GetRequest{root.hash, protocol::ChunkRangesSeq::all()}}, all_children, ""},
      {"a raw root of 100 bytes", FiniteRequest{GetRequest{raw.hash, protocol::ChunkRangesSeq::all()}}, {},
       "Size is not a multiple of 32"},
      {"an empty root", FiniteRequest{GetRequest{Hash::empty(), protocol::ChunkRangesSeq::all()}}, {}, ""},
      {"GetMany of three", FiniteRequest{GetManyRequest{many, protocol::ChunkRangesSeq::from_ranges(many_ranges)}},
       {{0, GetRequest{many[0], one(many_ranges[0])}},
        {1, GetRequest{many[1], one(many_ranges[1])}},
        {2, GetRequest{many[2], one(many_ranges[2])}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case, so that nothing stored or connected in one case can help the next.
    SplitRig rig;
    // The roots are local already: building the parts fetches nothing, and GetMany never fetches first.
    rig.peers.add(rig.peers.b(), root.data);
    rig.peers.add(rig.peers.b(), raw.data);
    auto got = rig.parts(c.request);
    if (!c.error.empty()) {
      // The ASSERT leaves the test before error() is read on a result that holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    // The sizes must agree before the loop indexes into `got`.
    ASSERT_EQ(got->size(), c.parts.size());
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ((*got)[i].first, c.parts[i].first);
      EXPECT_EQ((*got)[i].second, c.parts[i].second) << (*got)[i].second.ranges.debug();
    }
  }
}

// Here only the provider has the root, so split_request must fetch it before it can count
// children. The children are in neither store: building the parts needs just the root's 96 bytes,
// which give 96 / 32 = 3 parts.
TEST(SplitDownload, RootFetchedFromTheProviderFirst) {
  std::vector<TestBlob> children;
  for (uint64_t s = 0; s < 3; ++s) children.push_back(TestBlob::make(5000, 40 + s));
  const TestBlob root = TestBlob::of(concat_hashes(children));
  SplitRig rig;
  rig.peers.add(rig.peers.a(), root.data);
  auto got = rig.parts(FiniteRequest{GetRequest{root.hash, protocol::ChunkRangesSeq::all()}});
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), 3u);
  // The fetched root stays in the client's store, where the later parts can use it.
  EXPECT_EQ(rig.peers.read(rig.peers.b(), root.hash), root.data);
}

// A part reports its running count, not a difference. The second update of part 0 therefore
// replaces 100 by 300 instead of giving 400, and part 1 then adds its 50.
TEST(SplitDownload, MergedProgressTotals) {
  ProgressTotals t;
  EXPECT_EQ(t.update(0, 100), 100u);
  EXPECT_EQ(t.update(0, 300), 300u);
  EXPECT_EQ(t.update(1, 50), 350u);
}

TEST(SplitDownload, WholeDownloadsThroughTheDownloader) {
  std::vector<TestBlob> blobs;
  for (uint64_t s = 0; s < 3; ++s) blobs.push_back(TestBlob::make(40000 + s, 50 + s));
  const TestBlob root = TestBlob::of(concat_hashes(blobs));
  Peers peers;
  auto dialer = peers.shared_dialer();
  // Held in an optional so that the test can destroy the downloader while `peers` and its run time
  // still exist.
  std::optional<Downloader> d(store_downloader(peers.b(), dialer, peers.rt().handle()));
  // The provider holds the root and the first and last blob; the middle one is nowhere.
  peers.add(peers.a(), root.data);
  peers.add(peers.a(), blobs[0].data);
  peers.add(peers.a(), blobs[2].data);
  auto providers = std::make_shared<ProviderList>(std::vector<PublicKey>{peers.server_id()});

  // Gathers every item of one download until the stream ends. `request` is taken by value, so
  // `many` stays usable for the second download below.
  auto collect = [&](DownloadRequest request) {
    auto go = [&]() -> asio::awaitable<std::vector<DownloadProgressItem>> {
      std::vector<DownloadProgressItem> out;
      auto progress = d->download_with_opts(std::move(request));
      auto rx = co_await std::move(progress).stream();
      EXPECT_TRUE(rx.has_value());
      // An EXPECT does not leave the function, and an ASSERT cannot be used here because its plain
      // `return` is not allowed in a coroutine. The early exit is therefore written out.
      if (!rx) co_return out;
      for (;;) {
        auto it = co_await rx->recv();
        if (!it) break;
        out.push_back(std::move(*it));
      }
      co_return out;
    };
    return peers.run(go());
  };
  // Counts by position in the item variant, so the numbers 0, 3 and 5 below depend on the order of
  // its alternatives.
  auto count = [](const std::vector<DownloadProgressItem>& items, size_t index) {
    return std::count_if(items.begin(), items.end(), [&](const auto& it) { return it.index() == index; });
  };
  const ChunkRanges all = ChunkRanges::all();
  const std::vector<ChunkRanges> each = {all, all, all};
  const std::vector<Hash> hashes = {blobs[0].hash, blobs[1].hash, blobs[2].hash};
  DownloadRequest many{FiniteRequest{GetManyRequest{hashes, protocol::ChunkRangesSeq::from_ranges(each)}}, providers,
                       SplitStrategy::None};  // GetMany is always split
  auto items = collect(many);
  EXPECT_EQ(count(items, 5), 1);  // PartFailed
  EXPECT_EQ(count(items, 3), 2);  // PartDone
  EXPECT_EQ(count(items, 0), 0);  // no Error: the download itself ran to its end
  // The last Progress item carries the merged total. The missing middle blob adds nothing, which
  // leaves 40000 + 40002 = 80002 bytes.
  uint64_t last = 0;
  for (const auto& it : items)
    if (auto* p = std::get_if<item::Progress>(&it)) last = p->bytes;
  EXPECT_EQ(last, blobs[0].size() + blobs[2].size());
  // One failed part does not undo the others: both blobs the provider had are in the client's
  // store.
  EXPECT_EQ(peers.read(peers.b(), blobs[0].hash), blobs[0].data);
  EXPECT_EQ(peers.read(peers.b(), blobs[2].hash), blobs[2].data);
  // The same request again, read through complete(). The first and last blobs are local by now, so
  // their parts end without a connection; the middle one fails again, and complete() turns that
  // into an error although the stream above showed no Error item.
  auto again = peers.run(d->download_with_opts(many).complete());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Download error");

  // A hash sequence split per child, once the missing child is there.
  peers.add(peers.a(), blobs[1].data);
  // The GetMany never touched the root, so this download fetches it first and then splits it into
  // three parts. Just the middle blob is still missing from the client's store.
  auto seq = peers.run(
      d->download_with_opts(DownloadRequest::make(HashAndFormat::hash_seq(root.hash), providers, SplitStrategy::Split))
          .complete());
  EXPECT_TRUE(seq.has_value()) << seq.error().to_string();
  EXPECT_EQ(peers.read(peers.b(), blobs[1].hash), blobs[1].data);
  // The monitor is taken before the reset, as there is no downloader to ask afterwards. Waiting on
  // it lets the downloader's work end before the run time goes.
  auto monitor = d->monitor();
  d.reset();
  peers.run(monitor.stopped());
}

}  // namespace pemu::blobs::api::downloader::split_tests
