// Tests of gets into a second store: the per-blob import (buffer sizes, the empty blob, corrupt data, a gone
// progress receiver, stores that drop or fail the import), the shapes of requests (root only, nothing,
// children, a root that is no hash sequence), providers that lie or stay silent, and whole fetches with a cut
// and a resume on the in-process network and on QUIC over loopback.
#include "pemu_blobs/api/remote/remote.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "base/async/clock.hpp"
#include "pemu_blobs/api/remote/test_peers.hpp"
#include "pemu_blobs/store/fs/options.hpp"
#include "pemu_blobs/testing/recording_fs.hpp"

namespace pemu::blobs::alloc_watch {
extern std::atomic<bool> armed;
extern std::atomic<uint64_t> large_bytes;
}  // namespace pemu::blobs::alloc_watch

namespace pemu::blobs::api::remote::get_tests {

using namespace get_testing;
using blobs::testing::chunks;
using blobs::testing::test_bytes;

Vec hashes_of(const std::vector<const TestBlob*>& blobs) {
  Vec out;
  for (const auto* b : blobs) out.insert(out.end(), b->hash.bytes().begin(), b->hash.bytes().end());
  return out;
}

Vec with_byte_flipped(Vec v, size_t at) {
  v[at] ^= 1;
  return v;
}

Vec prefix_of(const Vec& v, size_t n) { return Vec(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)); }

// A store that serves only verified imports: it drops each import at once, or takes every item and then
// answers that the import failed.
enum class ImportEnd { Drop, Fail };
asio::awaitable<void> serve_imports(async::Receiver<store::fs::Command> rx, ImportEnd end) {
  for (;;) {
    auto c = co_await rx.recv();
    if (!c) co_return;
    auto* imp = std::get_if<store::fs::cmd::ImportWeave>(&*c);
    if (!imp || end == ImportEnd::Drop) continue;
    for (;;) {
      auto item = co_await imp->rx.recv();
      if (!item) break;
    }
    (void)imp->tx.send(std::unexpected(Error::io(IoKind::StorageFull, "disk full")));
  }
}

TEST(GetBlob, ImportBufferSizes) {
  struct Case {
    uint64_t size;
    size_t buffer;
  };
  for (const Case c : {Case{1, 2}, Case{10000, 2}, Case{16384, 3}, Case{1015807, 63}, Case{1015808, 64},
                       Case{uint64_t{1} << 63, 64}})
    EXPECT_EQ(import_buffer_size(c.size), c.buffer) << c.size;
}

TEST(GetBlob, EmptyBlob) {
  Peers peers;
  const Hash other = TestBlob::make(100, 1).hash;
  struct Case {
    std::string name;
    std::string alpn;
    Hash hash;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the empty hash from the provider", std::string(kBlobsAlpn), Hash::empty(), ""},
      {"size 0 for the empty hash", std::string(kScriptedAlpn), Hash::empty(), ""},
      {"size 0 for another hash", std::string(kScriptedAlpn), other, "decode:LeafHashMismatch"},
  };
  peers.script().set([](const Vec&) { return Script{Vec(8, 0)}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink progress;
    auto r = peers.get(peers.conn(c.alpn), GetRequest::blob(c.hash), progress);
    EXPECT_EQ(r ? "" : kind_of(r.error()), c.error);
    if (!r && r.error().decode_error()) {
      EXPECT_EQ(r.error().decode_error()->chunk().value, 0u);
    }
    EXPECT_TRUE(progress.values().empty());
  }
  // Nothing was imported for the other hash.
  EXPECT_TRUE(peers.bitfield(peers.b(), other).ranges().is_empty());
}

TEST(GetBlob, CorruptLeafKeepsTheItemsBeforeIt) {
  Peers peers;
  const auto blob = TestBlob::make(40000, 2);
  // Leaf 1 starts at byte 16,520 of the answer.
  const Vec answer = with_byte_flipped(answer_of(blob, ChunkRanges::all()), 16520 + 10);
  peers.script().set([&](const Vec&) { return Script{answer}; });
  RecordingSink progress;
  auto r = peers.get(peers.conn(kScriptedAlpn), GetRequest::blob(blob.hash), progress);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(kind_of(r.error()), "decode:LeafHashMismatch");
  EXPECT_EQ(r.error().decode_error()->chunk().value, 16u);
  // Progress for the two pairs and the first leaf, each before the store had it.
  EXPECT_EQ(progress.values(), (std::vector<uint64_t>{0, 0, 16384}));
  EXPECT_EQ(peers.bitfield(peers.b(), blob.hash).ranges(), chunks(0, 16));
}

TEST(GetBlob, GoneProgressReceiverFailsBeforeTheItemReachesTheStore) {
  Peers peers;
  const auto blob = TestBlob::make(10000, 3);
  peers.add(peers.a(), blob.data);
  RecordingSink progress;
  progress.fail = true;
  auto r = peers.get(peers.conn(), GetRequest::blob(blob.hash), progress);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(kind_of(r.error()), "local");
  EXPECT_EQ(progress.values(), (std::vector<uint64_t>{10000}));
  EXPECT_TRUE(peers.bitfield(peers.b(), blob.hash).ranges().is_empty());
}

// A store that drops the import, and one that answers that the import failed: the get fails either way (a
// failed import used to be reported as success).
TEST(GetBlob, StoreThatDropsOrFailsTheImport) {
  Peers peers;
  const auto blob = TestBlob::make(10000, 4);
  peers.add(peers.a(), blob.data);
  for (ImportEnd end : {ImportEnd::Drop, ImportEnd::Fail}) {
    SCOPED_TRACE(end == ImportEnd::Drop ? "drop" : "fail");
    auto [tx, rx] = async::channel<store::fs::Command>(4);
    auto task = peers.rt().spawn(serve_imports(std::move(rx), end));
    Remote remote{Store(std::move(tx))};
    util::sink::Drain<uint64_t> drain;
    auto r = peers.run(remote.execute_get_sink(peers.conn(), GetRequest::blob(blob.hash), drain));
    ASSERT_FALSE(r.has_value());
    if (end == ImportEnd::Fail) {
      EXPECT_EQ(kind_of(r.error()), "local");
      EXPECT_NE(r.error().to_string().find("disk full"), std::string::npos) << r.error().to_string();
    } else if (kind_of(r.error()) == "local") {
      EXPECT_EQ(r.error().to_string().rfind("error reading from import stream: ", 0), 0u) << r.error().to_string();
    } else {
      EXPECT_EQ(kind_of(r.error()), "channel-send");
    }
    task.abort();
  }
}

TEST(GetBlob, FailedWriteFailsTheGet) {
  auto fs = std::make_shared<store::fs::testing::RecordingFileSystem>();
  Peers peers(Peers::Net::Memory, fs);
  const auto blob = TestBlob::make(100000, 5);
  peers.add(peers.a(), blob.data);
  const auto options = store::fs::Options::make(peers.b_root());
  const IoError full(IoKind::StorageFull, "injected");
  fs->fail(store::fs::testing::FsOp::Write, options.path.data_dir.string(), full, 1000);
  fs->fail(store::fs::testing::FsOp::Write, options.path.temp_dir.string(), full, 1000);
  fs->fail(store::fs::testing::FsOp::Create, options.path.data_dir.string(), full, 1000);
  auto r = peers.get(peers.conn(), GetRequest::blob(blob.hash));
  EXPECT_FALSE(r.has_value());
  // The store does not claim the blob. (An observer of the entry whose write failed may get no answer at all
  // while the entry is poisoned, so ask for its status and read it instead.)
  auto status = peers.run(peers.b().blob_status(api::proto::BlobStatusRequest{blob.hash}));
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(std::holds_alternative<api::proto::BlobStatus::Complete>(status->status));
  EXPECT_FALSE(peers.read(peers.b(), blob.hash).has_value());
}

TEST(GetRequests, Shapes) {
  Peers peers;
  const ChunkRanges all = ChunkRanges::all();
  const auto whole = TestBlob::make(40000, 6);
  peers.add(peers.a(), whole.data);
  std::vector<TestBlob> kids;
  for (int i = 0; i < 6; ++i) kids.push_back(TestBlob::make(1000 + 3000 * static_cast<size_t>(i), 20 + i));
  for (const auto& k : kids) peers.add(peers.a(), k.data);
  const auto root3 = TestBlob::of(hashes_of({&kids[0], &kids[1], &kids[2]}));
  const auto root6 = TestBlob::of(hashes_of({&kids[0], &kids[1], &kids[2], &kids[3], &kids[4], &kids[5]}));
  peers.add(peers.a(), root3.data);
  peers.add(peers.a(), root6.data);
  const auto odd = TestBlob::make(100, 7);
  peers.add(peers.a(), odd.data);

  // The root only.
  {
    auto r = peers.get(peers.conn(), GetRequest::blob(whole.hash));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->counters.payload_bytes_read, 40000u);
    EXPECT_EQ(r->counters.other_bytes_read, 136u);
    EXPECT_EQ(peers.read(peers.b(), whole.hash), whole.data);
  }
  // No ranges at all: nothing is read.
  {
    const GetRequest nothing{whole.hash, ChunkRangesSeq()};
    auto r = peers.get(peers.conn(), nothing);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->counters, (get::RequestCounters{0, protocol::Request{nothing}.encode().size(), 0, 0}));
  }
  // A closed connection.
  {
    auto conn = peers.conn();
    conn.close(0, {});
    auto r = peers.get(conn, GetRequest::blob(whole.hash));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kind_of(r.error()), "local");
    EXPECT_EQ(r.error().to_string().rfind("failed to open stream pair: ", 0), 0u) << r.error().to_string();
  }
  // The children of a root already held: only they travel, their hashes read from the local root.
  {
    peers.add(peers.b(), root3.data);
    auto info = peers.local(GetRequest{root3.hash, ChunkRangesSeq::all()});
    ASSERT_TRUE(info.has_value());
    const GetRequest missing = info->missing();
    EXPECT_TRUE(missing.ranges.iter_infinite().next().is_empty());
    auto r = peers.get(peers.conn(), missing);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->counters.payload_bytes_read, 1000u + 4000u + 7000u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peers.read(peers.b(), kids[static_cast<size_t>(i)].hash), kids[static_cast<size_t>(i)].data);
    auto after = peers.local(GetRequest{root3.hash, ChunkRangesSeq::all()});
    EXPECT_TRUE(after->is_complete());
  }
  // A root whose length is not a multiple of 32, with its children asked for: stored, then Invalid. The provider
  // finds no hash sequence either and resets its answer right after the root; that reset may overtake the root's
  // last bytes on the way, and the get then ends with the read's failure instead (never with success).
  {
    auto r = peers.get(peers.conn(), GetRequest{odd.hash, ChunkRangesSeq::all()});
    ASSERT_FALSE(r.has_value());
    const std::string kind = kind_of(r.error());
    if (kind == "invalid") {
      EXPECT_NE(r.error().to_string().find("invalid hash sequence"), std::string::npos);
      EXPECT_EQ(peers.read(peers.b(), odd.hash), odd.data);
    } else {
      EXPECT_TRUE(kind.ends_with(":Io")) << kind << ": " << r.error().to_string();
    }
  }
  // Offsets 2 and 5 of a root held locally: children 1 and 4, nothing else.
  {
    peers.add(peers.b(), root6.data);
    protocol::ChunkRangesSeqBuilder b;
    b.offset(2, all).offset(5, all);
    auto r = peers.get(peers.conn(), GetRequest{root6.hash, b.build()});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->counters.payload_bytes_read, kids[1].size() + kids[4].size());
    EXPECT_EQ(peers.read(peers.b(), kids[1].hash), kids[1].data);
    EXPECT_EQ(peers.read(peers.b(), kids[4].hash), kids[4].data);
    EXPECT_TRUE(peers.bitfield(peers.b(), kids[3].hash).ranges().is_empty());
    EXPECT_TRUE(peers.bitfield(peers.b(), kids[5].hash).ranges().is_empty());
  }
}

TEST(GetRequests, ExpectedSizeIsEnforcedBeforeAnyImport) {
  Peers peers;
  const auto blob = TestBlob::make(40000, 8);
  peers.add(peers.a(), blob.data);
  util::sink::Drain<uint64_t> drain;
  auto wrong = peers.get(peers.conn(), GetRequest::blob(blob.hash), drain, GetOptions{{}, 40001});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(kind_of(wrong.error()), "header:SizeMismatch");
  EXPECT_TRUE(peers.bitfield(peers.b(), blob.hash).ranges().is_empty());
  auto right = peers.get(peers.conn(), GetRequest::blob(blob.hash), drain, GetOptions{{}, 40000});
  ASSERT_TRUE(right.has_value()) << right.error().to_string();
  EXPECT_EQ(peers.read(peers.b(), blob.hash), blob.data);
}

// Providers that send wrong or short answers: each get fails with a clear error and the store keeps only what
// was verified.
TEST(GetMalicious, WrongShortAndLyingAnswers) {
  const auto blob = TestBlob::make(40000, 9);
  const auto other = TestBlob::make(40000, 10);
  const Vec whole = answer_of(blob, ChunkRanges::all());
  struct Case {
    std::string name;
    Vec answer;
    std::string error;
    ChunkRanges kept;
  };
  const std::vector<Case> cases = {
      {"wrong data", answer_of(other, ChunkRanges::all()), "decode:ParentHashMismatch", {}},
      {"a short stream", prefix_of(whole, 16520), "decode:LeafNotFound", chunks(0, 16)},
      {"a size header of 2^63", answer_of(blob, ChunkRanges::all(), uint64_t{1} << 63), "decode:ParentHashMismatch", {}},
      {"a size header of 2^63 alone", prefix_of(answer_of(blob, ChunkRanges::all(), uint64_t{1} << 63), 8),
       "decode:ParentNotFound", {}},
      {"a lying size of the same tree shape", answer_of(blob, ChunkRanges::all(), 45000), "decode:Io", chunks(0, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    peers.script().set([&](const Vec&) { return Script{c.answer}; });
    alloc_watch::large_bytes = 0;
    alloc_watch::armed = true;
    auto r = peers.get(peers.conn(kScriptedAlpn), GetRequest::blob(blob.hash));
    alloc_watch::armed = false;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kind_of(r.error()), c.error);
    // Nothing is sized from the header: no allocation near it.
    EXPECT_LE(alloc_watch::large_bytes.load(), uint64_t{8} << 20);
    const auto kept = peers.bitfield(peers.b(), blob.hash);
    EXPECT_EQ(kept.ranges(), c.kept) << kept.debug();
    EXPECT_FALSE(kept.is_validated());
  }
}

// A provider holding part of a chunk group advertises those chunks but cannot export them: a get that asks
// for them fails as the provider's failure, never as a failure of the local store, which stays usable.
TEST(GetMalicious, PartialChunkGroupOnTheProviderIsNotALocalFailure) {
  Peers peers;
  const auto blob = TestBlob::make(70000, 12);
  peers.import(peers.a(), blob, chunks(0, 6));
  const auto advertised = peers.bitfield(peers.a(), blob.hash);
  ASSERT_EQ(advertised.ranges(), chunks(0, 6));
  auto r = peers.get(peers.conn(), GetRequest{blob.hash, ChunkRangesSeq::from_ranges(std::vector{advertised.ranges()})});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().kind(), get::GetErrorKind::Local) << r.error().to_string();
  EXPECT_NE(r.error().kind(), get::GetErrorKind::ChannelSend) << r.error().to_string();
  EXPECT_TRUE(peers.bitfield(peers.b(), blob.hash).ranges().is_empty());
  // Once the provider has the whole blob, the same store takes it.
  peers.add(peers.a(), blob.data);
  auto whole = peers.get(peers.conn(), GetRequest::blob(blob.hash));
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(peers.read(peers.b(), blob.hash), blob.data);
}

// A provider that keeps the stream open and sends nothing more: the get fails at the idle deadline (a manual
// clock moved past it), keeping what was verified.
TEST(GetMalicious, SilentProviderFailsAtTheIdleDeadline) {
  const auto blob = TestBlob::make(40000, 11);
  const Vec whole = answer_of(blob, ChunkRanges::all());
  struct Case {
    std::string name;
    Vec answer;
    size_t items;  // progress values before the silence
    std::string error;
    ChunkRanges kept;
  };
  const std::vector<Case> cases = {
      {"silent from the start", {}, 0, "header:Io", {}},
      {"silent after the first leaf", prefix_of(whole, 16520), 3, "decode:Io", chunks(0, 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    async::ManualClock clock;
    peers.script().set([&](const Vec&) { return Script{c.answer, Script::End::Silent}; });
    RecordingSink progress;
    auto remote = peers.remote();
    GetOptions options{get::Deadline{&clock, std::chrono::seconds(30)}, std::nullopt};
    auto run = [&](Connection conn) -> asio::awaitable<std::expected<get::Stats, get::GetError>> {
      auto op = remote.execute_get_sink(std::move(conn), GetRequest::blob(blob.hash), progress, options);
      co_return co_await std::move(op);
    };
    auto task = peers.rt().spawn(run(peers.conn(kScriptedAlpn)));
    peers.script().wait_answered(1);
    progress.wait_for(c.items);
    clock.wait_for_sleepers(1);
    clock.advance(std::chrono::seconds(31));
    auto joined = peers.run(task.join());
    ASSERT_TRUE(joined.has_value());
    auto& r = *joined;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kind_of(r.error()), c.error);
    EXPECT_TRUE(get::is_idle(r.error())) << r.error().to_string();
    EXPECT_EQ(peers.bitfield(peers.b(), blob.hash).ranges(), c.kept);
  }
}

class GetEndToEnd : public ::testing::TestWithParam<Peers::Net> {};

TEST_P(GetEndToEnd, SizesIntoASecondStore) {
  Peers peers(GetParam());
  for (size_t size : {size_t{0}, size_t{1}, size_t{16385}, (size_t{1} << 20) + 3, size_t{9} << 20}) {
    SCOPED_TRACE(size);
    const Vec data = test_bytes(size, 100 + size);
    const Hash hash = peers.add(peers.a(), data);
    auto r = peers.get(peers.conn(), GetRequest::blob(hash));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->counters.payload_bytes_read, size);
    EXPECT_EQ(peers.read(peers.b(), hash), data);
    // Asked again, nothing is missing.
    auto info = peers.local(GetRequest::blob(hash));
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->is_complete());
  }
}

// A connection cut in the middle of a blob, then a get of what is missing: only that travels, and the blob
// ends complete.
TEST_P(GetEndToEnd, ResumeAfterACut) {
  Peers peers(GetParam());
  const bool memory = GetParam() == Peers::Net::Memory;
  const int points = memory ? 20 : 5;
  std::mt19937_64 rng(4242);
  for (int i = 0; i < points; ++i) {
    SCOPED_TRACE(i);
    const auto blob = TestBlob::make(300000 + static_cast<size_t>(i), 500 + static_cast<uint64_t>(i));
    peers.add(peers.a(), blob.data);
    const uint64_t point = 1 + rng() % (blob.size() - 1);
    bool first_failed = false;
    if (memory) {
      RecordingSink progress;
      std::atomic<bool> cut{false};
      progress.hook = [&](uint64_t v) {
        if (v >= point && !cut.exchange(true)) peers.cut();
      };
      auto r = peers.get(peers.conn(), GetRequest::blob(blob.hash), progress);
      EXPECT_TRUE(cut.load());
      first_failed = !r.has_value();
    } else {
      // The scripted provider writes the first `point` bytes of the answer, then closes the connection.
      peers.script().set([&](const Vec& request) {
        return Script{prefix_of(answer_of(blob, root_ranges_of(request)), point), Script::End::Close};
      });
      auto r = peers.get(peers.conn(kScriptedAlpn), GetRequest::blob(blob.hash));
      first_failed = !r.has_value();
    }
    auto info = peers.local(GetRequest::blob(blob.hash));
    ASSERT_TRUE(info.has_value());
    const uint64_t held = info->local_bytes();
    if (info->is_complete()) {
      // Cut after the last item: the blob had arrived whole.
      EXPECT_EQ(peers.read(peers.b(), blob.hash), blob.data);
      continue;
    }
    EXPECT_TRUE(first_failed);
    // Whole chunk groups from the start, as verified before the cut.
    EXPECT_EQ(held % 16384, 0u);
    EXPECT_EQ(info->bitfield.ranges(), held ? chunks(0, held / 1024) : ChunkRanges());
    const GetRequest missing = info->missing();
    const uint64_t before = peers.net().stream_bytes();
    auto r = peers.get(peers.conn(), missing);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->counters.payload_bytes_read, blob.size() - held);
    if (memory) {
      const uint64_t moved = peers.net().stream_bytes() - before;
      const uint64_t groups = (blob.size() + 16383) / 16384;
      EXPECT_GE(moved, blob.size() - held);
      EXPECT_LE(moved, blob.size() - held + protocol::Request{missing}.encode().size() + 8 + 64 * groups);
    }
    EXPECT_EQ(peers.read(peers.b(), blob.hash), blob.data);
  }
}

INSTANTIATE_TEST_SUITE_P(Nets, GetEndToEnd, ::testing::Values(Peers::Net::Memory, Peers::Net::Quic),
                         [](const auto& info) { return info.param == Peers::Net::Memory ? "Memory" : "Quic"; });

}  // namespace pemu::blobs::api::remote::get_tests
