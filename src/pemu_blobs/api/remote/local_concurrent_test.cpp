// Tests of what the store holds of a request: completeness, the bytes present and the request for the rest,
// over a store holding whole, partial and absent roots and children.
#include <gtest/gtest.h>

#include "pemu_blobs/api/remote/test_peers.hpp"

namespace pemu::blobs::api::remote::local_tests {

using namespace get_testing;
using blobs::testing::chunks;
using blobs::testing::filled_hash;

Vec concat_hashes(const std::vector<Hash>& hashes) {
  Vec out;
  for (const auto& h : hashes) out.insert(out.end(), h.bytes().begin(), h.bytes().end());
  return out;
}

ChunkRangesSeq seq_of(std::vector<ChunkRanges> sets) { return ChunkRangesSeq::from_ranges(sets); }

TEST(LocalForRequest, Scenarios) {
  Peers peers;
  auto store = peers.b();
  const ChunkRanges all = ChunkRanges::all();
  const ChunkRanges none;

  // 40,000 bytes of which the first chunk group is present.
  const auto partial = TestBlob::make(40000, 1);
  peers.import(store, partial, chunks(0, 16));
  // A hash sequence of three children, complete, with child 1 complete and 0 and 2 absent.
  const auto c0 = TestBlob::make(3000, 10), c1 = TestBlob::make(5000, 11), c2 = TestBlob::make(20000, 12);
  const auto root3 = TestBlob::of(concat_hashes({c0.hash, c1.hash, c2.hash}));
  peers.add(store, root3.data);
  peers.add(store, c1.data);
  // A hash sequence of 600 children of which the first 16 KiB (512 hashes) are present; child 5 is held.
  std::vector<Hash> many;
  for (int i = 0; i < 600; ++i) many.push_back(filled_hash(static_cast<uint8_t>(i % 250 + 1)));
  const auto held5 = TestBlob::make(2000, 13);
  many[5] = held5.hash;
  const auto root600 = TestBlob::of(concat_hashes(many));
  peers.import(store, root600, chunks(0, 16));
  peers.add(store, held5.data);
  const auto absent = TestBlob::make(1000, 14);

  // Children 0 to 9 of the three-child root.
  std::vector<ChunkRanges> ten_children{none};
  for (int i = 0; i < 10; ++i) ten_children.push_back(all);

  struct Case {
    std::string name;
    GetRequest request;
    bool complete;
    uint64_t local_bytes;
    ChunkRangesSeq missing;
  };
  const std::vector<Case> cases = {
      {"the empty request", GetRequest{partial.hash, ChunkRangesSeq()}, true, 0, ChunkRangesSeq()},
      {"an absent blob", GetRequest::blob(absent.hash), false, 0, GetRequest::blob(absent.hash).ranges},
      {"40,000 bytes holding group 0", GetRequest::blob(partial.hash), false, 16384,
       seq_of({ChunkRanges::from(hashweave::ChunkNum(16))})},
      {"an absent hash sequence and all its children", GetRequest{absent.hash, ChunkRangesSeq::all()}, false, 0,
       ChunkRangesSeq::all()},
      {"the 96-byte root with child 1 present", GetRequest{root3.hash, ChunkRangesSeq::all()}, false, 96 + 5000,
       seq_of({none, all, none, all})},
      {"a validated root naming children 0-9", GetRequest{root3.hash, seq_of(ten_children)}, false, 5000,
       seq_of({none, all, none, all})},
      {"a root with only its first 16 KiB", GetRequest{root600.hash, ChunkRangesSeq::all()}, false, 16384 + 2000,
       ChunkRangesSeq({{0, ChunkRanges::from(hashweave::ChunkNum(16))}, {1, all}, {6, none}, {7, all}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = peers.local(c.request);
    ASSERT_TRUE(info.has_value()) << info.error().to_string();
    EXPECT_EQ(info->is_complete(), c.complete);
    EXPECT_EQ(info->local_bytes(), c.local_bytes);
    const GetRequest missing = info->missing();
    EXPECT_EQ(missing.hash, c.request.hash);
    EXPECT_EQ(missing.ranges, c.missing) << missing.ranges.debug() << " instead of " << c.missing.debug();
  }

  // The children of the 600-hash root are judged one by one as far as its present part goes: 512 known.
  auto info = peers.local(GetRequest{root600.hash, ChunkRangesSeq::all()});
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->children.has_value());
  EXPECT_EQ(info->children->children.size(), 512u);
  EXPECT_EQ(info->children->children.at(5), held5.hash);

  // Once children 0 and 2 arrive, the three-child request is complete, children 3 to 9 ignored.
  peers.add(store, c0.data);
  peers.add(store, c2.data);
  for (const auto& request : {GetRequest{root3.hash, ChunkRangesSeq::all()}, GetRequest{root3.hash, seq_of(ten_children)}}) {
    auto done = peers.local(request);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->is_complete());
    EXPECT_EQ(done->local_bytes(), request.ranges == ChunkRangesSeq::all() ? 96u + 28000u : 28000u);
    EXPECT_TRUE(done->missing().ranges.is_empty()) << done->missing().ranges.debug();
  }
}

TEST(LocalForRequest, HashSeqChunk) {
  struct Case {
    size_t len;
    bool ok;
  };
  for (const Case c : {Case{40, false}, Case{64, true}, Case{0, true}, Case{33, false}}) {
    SCOPED_TRACE(c.len);
    Vec data(c.len);
    for (size_t i = 0; i < c.len; ++i) data[i] = static_cast<uint8_t>(i);
    auto chunk = HashSeqChunk::from_leaf(hashweave::Leaf{16384, hashweave::Bytes::from_vector(data)});
    ASSERT_EQ(chunk.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(chunk.error().to_string(), "invalid hash sequence");
      continue;
    }
    EXPECT_EQ(chunk->len(), c.len / 32);
    if (c.len >= 64) {
      EXPECT_EQ(chunk->index(1), 16384u / 32 + 1);
      EXPECT_EQ(chunk->hash(1).bytes()[0], 32);
    }
  }
}

TEST(LocalForRequest, BytesInRanges) {
  struct Case {
    ChunkRanges ranges;
    uint64_t size;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {ChunkRanges::all(), 40000, 40000},
      {chunks(0, 16), 40000, 16384},
      {chunks(39, 40), 40000, 64},
      {ChunkRanges::from(hashweave::ChunkNum(50)), 40000, 0},
      {chunks(60, 70), 40000, 0},
      {ChunkRanges(), 40000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_in(c.ranges, c.size), c.bytes) << c.ranges.debug();
}

}  // namespace pemu::blobs::api::remote::local_tests
