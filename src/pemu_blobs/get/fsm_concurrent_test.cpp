// Tests of the get state machine driven step by step against the real provider and a scripted one: the
// counters of a whole blob, the request's size limit, how answers that end early or carry extra bytes are
// reported, the walk over a request's ranges, and stopping before the end of a hash sequence.
#include "pemu_blobs/get/fsm.hpp"

#include <gtest/gtest.h>

#include "base/testing/co_assert.hpp"
#include "base/testing/log_capture.hpp"
#include "pemu_blobs/api/remote/test_peers.hpp"
#include "pemu_blobs/util/stream/stream.hpp"

namespace pemu::blobs::get::fsm_tests {

using namespace get_testing;
using blobs::testing::chunks;

// How one exchange went: the steps in order, the stats or the error.
struct Trail {
  std::vector<std::string> steps;  // "root", "child 3", "size 40000", "parent", "leaf 16384", "end", "close"
  std::optional<Stats> stats;
  std::string error;  // empty on success
  RequestCounters counters;
};

std::string decode_kind(const DecodeError& e) {
  switch (e.kind()) {
    case hashweave::DecodeErrorKind::ParentNotFound: return "ParentNotFound";
    case hashweave::DecodeErrorKind::LeafNotFound: return "LeafNotFound";
    case hashweave::DecodeErrorKind::ParentHashMismatch: return "ParentHashMismatch";
    case hashweave::DecodeErrorKind::LeafHashMismatch: return "LeafHashMismatch";
    case hashweave::DecodeErrorKind::Io: return "Io";
  }
  return "?";
}

// Runs the machine over a new stream of `conn`: every blob read to its end (items dropped), children named by
// `child_hash`, which may also say that the hash sequence ends (none: stop).
asio::awaitable<Trail> drive(Connection conn, GetRequest request, Deadline deadline = {},
                             std::function<std::optional<Hash>(uint64_t)> child_hash = {}) {
  Trail t;
  auto open = co_await conn.open_bi();
  if (!open) {
    t.error = "open";
    co_return t;
  }
  AtConnected connected(deadline.clock->now(), std::move(open->recv), std::move(open->send), std::move(request),
                        RequestCounters{}, deadline);
  auto c_op = std::move(connected).next();
  auto c = co_await std::move(c_op);
  if (!c) {
    t.error = c.error() == ConnectedNextError::TooLarge ? "TooLarge" : "connected";
    co_return t;
  }
  std::optional<AtBlobHeader> header;
  std::optional<AtStartChild> child;
  std::optional<AtClosing> closing;
  if (auto* r = std::get_if<AtRootBlob>(&*c)) {
    t.steps.push_back("root");
    header.emplace(std::move(*r).next());
  } else if (auto* s = std::get_if<AtStartChild>(&*c)) {
    child.emplace(std::move(*s));
  } else {
    closing.emplace(std::move(std::get<AtClosing>(*c)));
  }
  for (;;) {
    if (child) {
      t.steps.push_back("child " + std::to_string(child->offset()));
      std::optional<Hash> h = child_hash ? child_hash(child->offset()) : std::nullopt;
      if (!h) {
        closing.emplace(std::move(*child).stop());
        child.reset();
      } else {
        header.emplace(std::move(*child).next(*h));
        child.reset();
      }
    }
    if (closing) break;
    auto h_op = std::move(*header).next();
    header.reset();
    auto h = co_await std::move(h_op);
    if (!h) {
      t.error = h.error() == AtBlobHeaderNextError::Missing ? "Missing" : "HeaderIo";
      co_return t;
    }
    t.steps.push_back("size " + std::to_string(h->second));
    std::optional<AtBlobContent> content(std::move(h->first));
    std::optional<AtEndBlob> end;
    for (;;) {
      auto n_op = std::move(*content).next();
      content.reset();
      auto n = co_await std::move(n_op);
      if (auto* e = std::get_if<AtEndBlob>(&n)) {
        end.emplace(std::move(*e));
        break;
      }
      auto& item = std::get<ContentItem>(n);
      t.counters = item.next.counters();
      if (!item.item) {
        t.error = decode_kind(item.item.error());
        co_return t;
      }
      if (auto* leaf = item.item->item().leaf())
        t.steps.push_back("leaf " + std::to_string(leaf->data.size()));
      else
        t.steps.push_back("parent");
      content.emplace(std::move(item.next));
    }
    t.steps.push_back("end");
    t.counters = end->counters();
    auto after = std::move(*end).next();
    if (auto* cl = std::get_if<AtClosing>(&after)) {
      closing.emplace(std::move(*cl));
      break;
    }
    child.emplace(std::move(std::get<AtStartChild>(after)));
  }
  t.steps.push_back(closing->checks_extra_data() ? "close" : "close unchecked");
  auto s_op = std::move(*closing).next();
  auto s = co_await std::move(s_op);
  if (!s) {
    t.error = "ClosingIo";
    co_return t;
  }
  t.stats = *s;
  t.counters = s->counters;
  co_return t;
}

// A GetRequest for the root with a range list of `boundaries` boundaries (1, 2, 3, ...), for sizing requests.
GetRequest request_with_boundaries(const Hash& hash, size_t boundaries) {
  std::vector<uint64_t> b(boundaries);
  for (size_t i = 0; i < boundaries; ++i) b[i] = i + 1;
  auto ranges = ChunkRanges::from_boundaries(std::span<const uint64_t>(b));
  EXPECT_TRUE(ranges.has_value());
  return GetRequest{hash, ChunkRangesSeq::from_ranges(std::vector<ChunkRanges>{*ranges})};
}

size_t encoded_size(const GetRequest& r) { return protocol::Request{r}.encode().size(); }

TEST(GetFsm, WholeBlobFromTheProviderCountsItsBytes) {
  Peers peers;
  const auto blob = TestBlob::make(40000, 1);
  peers.add(peers.a(), blob.data);
  const GetRequest request = GetRequest::blob(blob.hash);
  Trail t = peers.run(drive(peers.conn(), request));
  ASSERT_EQ(t.error, "");
  EXPECT_EQ(t.steps, (std::vector<std::string>{"root", "size 40000", "parent", "parent", "leaf 16384", "leaf 16384",
                                               "leaf 7232", "end", "close"}));
  EXPECT_EQ(t.stats->counters, (RequestCounters{0, encoded_size(request), 40000, 136}));
  EXPECT_EQ(t.stats->counters.debug(),
            "RequestCounters { payload_bytes_written: 0, other_bytes_written: " +
                std::to_string(encoded_size(request)) + ", payload_bytes_read: 40000, other_bytes_read: 136 }");
}

TEST(GetFsm, RequestOfTheLargestSizeIsSentOneMoreIsRefusedUnwritten) {
  Peers peers;
  const Hash h = blobs::testing::filled_hash(7);
  // Find the boundary count whose request encodes to exactly the limit.
  size_t n = protocol::kMaxRequestSize - 40;
  while (encoded_size(request_with_boundaries(h, n)) < protocol::kMaxRequestSize) ++n;
  while (encoded_size(request_with_boundaries(h, n)) > protocol::kMaxRequestSize) --n;
  const GetRequest largest = request_with_boundaries(h, n);
  ASSERT_EQ(encoded_size(largest), protocol::kMaxRequestSize);
  GetRequest too_large = request_with_boundaries(h, n + 1);
  ASSERT_EQ(encoded_size(too_large), protocol::kMaxRequestSize + 1);

  // The scripted provider answers nothing: the request went out whole, the blob is missing.
  Trail sent = peers.run(drive(peers.conn(kScriptedAlpn), largest));
  EXPECT_EQ(sent.error, "Missing");
  auto received = peers.script().received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], protocol::Request{largest}.encode());

  // One byte more: refused before anything is written.
  auto conn = peers.conn(kScriptedAlpn);
  auto go = [&]() -> asio::awaitable<void> {
    auto open = co_await conn.open_bi();
    CO_ASSERT(open.has_value());
    AtConnected connected(base::async::steady_clock().now(), std::move(open->recv), std::move(open->send), std::move(too_large), {});
    const uint64_t before = peers.net().stream_bytes();
    auto op = std::move(connected).next();
    auto r = co_await std::move(op);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().kind(), ConnectedNextError::TooLarge);
    EXPECT_EQ(peers.net().stream_bytes(), before);
  };
  peers.run(go());
}

// Answers of the scripted provider for the whole 40,000-byte blob: the steps, the error and the counters seen
// last. Item boundaries in the answer: 8 (size), 72, 136 (pairs), 16,520, 32,904 and 40,136 (leaves).
TEST(GetFsm, AnswersThatEndEarlyOrCarryExtraBytes) {
  const auto blob = TestBlob::make(40000, 2);
  const Vec whole = answer_of(blob, ChunkRanges::all());
  ASSERT_EQ(whole.size(), 40136u);
  auto prefix = [&](size_t n) { return Vec(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)); };
  Vec trailing = whole;
  trailing.push_back(0x55);
  const uint64_t req_len = encoded_size(GetRequest::blob(blob.hash));
  struct Case {
    std::string name;
    Vec answer;
    std::string error;
    RequestCounters counters;  // the last counters seen (read side only)
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {"ends at once", {}, "Missing", {}, 0},
      {"size header only (1,024 bytes)", Vec{0x00, 0x04, 0, 0, 0, 0, 0, 0}, "LeafNotFound", {}, 0},
      {"three bytes of a size header", Vec{1, 2, 3}, "HeaderIo", {}, 0},
      {"cut after the size", prefix(8), "ParentNotFound", {}, 0},
      {"cut after the first pair", prefix(72), "ParentNotFound", {0, 0, 0, 72}, 0},
      {"cut after the first leaf", prefix(16520), "LeafNotFound", {0, 0, 16384, 136}, 0},
      {"cut inside a pair", prefix(100), "Io", {0, 0, 0, 72}, 0},
      {"cut inside a leaf", prefix(20000), "Io", {0, 0, 16384, 136}, 0},
      {"whole", whole, "", {0, req_len, 40000, 136}, 0},
      {"one byte past the end", trailing, "", {0, req_len, 40000, 136}, 1},
  };
  Peers peers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_extra_data_warning_limit();
    base::testing::LogCapture logs({"pemu_blobs::get::fsm"});
    peers.script().set([answer = c.answer](const Vec&) { return Script{answer}; });
    Trail t = peers.run(drive(peers.conn(kScriptedAlpn), GetRequest::blob(blob.hash)));
    EXPECT_EQ(t.error, c.error);
    if (c.name == "size header only (1,024 bytes)") {
      ASSERT_GE(t.steps.size(), 2u);
      EXPECT_EQ(t.steps[1], "size 1024");
    }
    if (!c.error.empty() && c.error != "Missing" && c.error != "HeaderIo") {
      EXPECT_EQ(t.counters.payload_bytes_read, c.counters.payload_bytes_read);
      EXPECT_EQ(t.counters.other_bytes_read, std::max<uint64_t>(c.counters.other_bytes_read, 8));
    }
    if (c.error.empty()) {
      ASSERT_TRUE(t.stats.has_value());
      EXPECT_EQ(t.stats->counters, c.counters);
    }
    EXPECT_EQ(logs.count("unexpected extra data at the end of the stream", spdlog::level::warn), c.warnings);
    EXPECT_EQ(logs.count("unexpected extra data", spdlog::level::err), 0u);
  }
}

TEST(GetFsm, RangesWalk) {
  const ChunkRanges r = chunks(0, 4);
  const ChunkRanges r2 = chunks(2, 3);
  auto walk = [](ChunkRangesSeq seq, size_t at_most) {
    RangesIter it(std::move(seq));
    std::vector<std::pair<uint64_t, ChunkRanges>> out;
    while (out.size() < at_most) {
      auto n = it.next();
      if (!n) break;
      out.push_back(std::move(*n));
    }
    return out;
  };
  using Walk = std::vector<std::pair<uint64_t, ChunkRanges>>;
  protocol::ChunkRangesSeqBuilder child3;
  child3.offset(3, r);
  protocol::ChunkRangesSeqBuilder two_five;
  two_five.offset(2, r).offset(5, r2);
  struct Case {
    std::string name;
    ChunkRangesSeq seq;
    Walk want;
  };
  const std::vector<Case> cases = {
      {"nothing", ChunkRangesSeq(), {}},
      {"root empty, offset 3", child3.build(), {{3, r}}},
      {"offsets 2 and 5", two_five.build(), {{2, r}, {5, r2}}},
      {"open-ended last entry", ChunkRangesSeq({{0, r}, {2, r2}}), {{0, r}, {1, r}, {2, r2}, {3, r2}, {4, r2}}},
      {"root only", ChunkRangesSeq::from_ranges(std::vector<ChunkRanges>{r}), {{0, r}}},
      {"far gap", ChunkRangesSeq({{0, r}, {1, {}}, {uint64_t{1} << 60, r2}, {(uint64_t{1} << 60) + 1, {}}}),
       {{0, r}, {uint64_t{1} << 60, r2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk(c.seq, 5), c.want);
  }

  // The machine follows the walk: the first state, then stop at a child without reading what follows.
  Peers peers;
  const auto blob = TestBlob::make(3000, 3);
  const Vec root_answer = answer_of(blob, ChunkRanges::all());
  Vec with_junk = root_answer;
  with_junk.insert(with_junk.end(), 100, 0xee);
  struct Run {
    std::string name;
    ChunkRangesSeq seq;
    Vec answer;
    std::vector<std::string> steps;
  };
  const std::vector<Run> runs = {
      {"nothing: closing at once", ChunkRangesSeq(), {}, {"close"}},
      {"root empty, offset 3: a child first", child3.build(), {}, {"child 3", "close unchecked"}},
      {"stop at the first child reads nothing more", ChunkRangesSeq({{0, ChunkRanges::all()}}), with_junk,
       {"root", "size 3000", "leaf 3000", "end", "child 1", "close unchecked"}},
  };
  for (const auto& c : runs) {
    SCOPED_TRACE(c.name);
    reset_extra_data_warning_limit();
    base::testing::LogCapture logs({"pemu_blobs::get::fsm"});
    // The script owns its answer: the provider may read a request after the get that sent it has ended (one
    // that stops without reading the answer), even after this test's cases are gone.
    peers.script().set([answer = c.answer](const Vec&) { return Script{answer}; });
    Trail t = peers.run(drive(peers.conn(kScriptedAlpn), GetRequest{blob.hash, c.seq}));
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.steps, c.steps);
    EXPECT_EQ(logs.count("unexpected extra data"), 0u);
  }
}

}  // namespace pemu::blobs::get::fsm_tests
