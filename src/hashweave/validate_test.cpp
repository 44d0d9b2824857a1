// Tests of validation: intact data verifies in full, damage hides exactly the damaged subtree or group, reads
// are lazy, and short data or outboards end the sequence with an error.
#include "hashweave/validate.hpp"

#include <gtest/gtest.h>

#include <random>

#include "hashweave/testing/stream_fixture.hpp"

namespace hashweave {
namespace {

using testing::B4;
using testing::kGroup;
using testing::random_bytes_bytewise;
using testing::chunks;

// The outcome of one full validation: items keeps each range as it was produced, while valid is
// their union, so tests can check the count and the coverage separately.
struct Result {
  ChunkRanges valid;
  std::vector<ChunkRange> items;
  std::optional<IoError> error;
};

// Drains the sequence and checks its contract on the way. The loop goes on after an error instead
// of stopping, so that an item following the error is noticed.
Result run(const Outboard& ob, const ReadAt& data, const ChunkRanges& ranges) {
  Result r;
  ValidRanges it = valid_ranges(ob, data, ranges);
  while (auto item = it.next()) {
    EXPECT_FALSE(r.error.has_value()) << "an item after the error";
    if (!*item) {
      r.error = item->error();
      continue;
    }
    // Equality is allowed because neighbouring groups give touching ranges, such as [0, 16) and
    // [16, 32).
    if (!r.items.empty()) {
      EXPECT_LE(r.items.back().end, (*item)->start) << "items out of order";
    }
    r.items.push_back(**item);
    r.valid |= ChunkRanges::range((*item)->start, (*item)->end);
  }
  return r;
}

TEST(Validate, IntactBlobVerifiesInFull) {
  // Each size has at least two groups, so the walk over the stack is used and not the single-group
  // shortcut. kGroup + 1 is the smallest such size, and 2^20 bytes is exactly 64 full groups.
  for (uint64_t size : {kGroup + 1, 2 * kGroup, 5 * kGroup, 13 * kGroup + 999, uint64_t{1} << 20}) {
    std::vector<uint8_t> data = random_bytes_bytewise(size, size);
    PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
    Result r = run(ob, MemReader(data), ChunkRanges::all());
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.valid, chunks(0, ChunkNum::chunks(size).value)) << size;
    EXPECT_EQ(r.items.size(), ob.tree.blocks());  // one item per chunk group
  }
}

// A blob of one group has no pairs, so its hash is compared with the root directly and the
// requested ranges play no part: even an empty request yields the whole blob. For size 0 the item
// is the empty range [0, 0).
TEST(Validate, OneGroupIsAllOrNothing) {
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{5000}, kGroup}) {
    std::vector<uint8_t> data = random_bytes_bytewise(size, 9);
    PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
    for (const ChunkRanges& ranges : {ChunkRanges::empty(), chunks(2, 3), ChunkRanges::all()}) {
      Result r = run(ob, MemReader(data), ranges);
      ASSERT_EQ(r.items.size(), 1u) << size;
      EXPECT_EQ(r.items[0], (ChunkRange{ChunkNum(0), ChunkNum::chunks(size)}));
    }
    // An empty blob has no byte to flip.
    if (size == 0) continue;
    data[size / 2] ^= 1;
    EXPECT_TRUE(run(ob, MemReader(data), ChunkRanges::all()).items.empty());
  }
}

// A group is 16 chunks and is the smallest unit that can be verified, so a request is widened to
// whole groups. The blob has 113 chunks: seven full groups and a last one holding only chunk 112.
TEST(Validate, RequestedRangesSelectGroups) {
  std::vector<uint8_t> data = random_bytes_bytewise(7 * kGroup + 100, 1);
  PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
  MemReader reader(data);
  EXPECT_TRUE(run(ob, reader, ChunkRanges::empty()).items.empty());
  // Chunks 20 to 39 touch group 1 (16 to 31) and group 2 (32 to 47).
  EXPECT_EQ(run(ob, reader, chunks(20, 40)).valid, chunks(16, 48));
  // Chunk 100 lies in group 6, which is chunks 96 to 111.
  EXPECT_EQ(run(ob, reader, chunks(0, 1) | chunks(100, 101)).valid, chunks(0, 16) | chunks(96, 112));
  // Past the end: the last group proves the size.
  EXPECT_EQ(run(ob, reader, ChunkRanges::from(ChunkNum(1000))).valid, chunks(112, 113));
}

// Flips one byte in each stored pair in turn. Either half feeds the parent hash, so damage to one
// side hides both children, while everything outside the node still verifies.
TEST(Validate, DamagedPairHidesExactlyItsSubtree) {
  const uint64_t size = 13 * kGroup + 999;
  std::vector<uint8_t> data = random_bytes_bytewise(size, 21);
  PreOrderMemOutboard good = PreOrderMemOutboard::create(data, B4);
  const uint64_t total = ChunkNum::chunks(size).value;
  int checked = 0;
  for (uint64_t s = 0; s < good.tree.shifted_filled_size(); ++s) {
    TreeNode node = good.tree.unshift(TreeNode(s));
    auto offset = good.tree.pre_order_offset(node);
    if (!offset) continue;
    for (size_t byte : {size_t{3}, size_t{40}}) {  // in the left hash, then in the right one
      PreOrderMemOutboard bad = good;
      // Each pair takes 64 bytes, the left hash in the first 32, so byte 40 falls in the right
      // hash.
      bad.data[*offset * 64 + byte] ^= 0x80;
      Result r = run(bad, MemReader(data), ChunkRanges::all());
      ChunkRanges want;
      if (node.chunk_start().value > 0) want |= chunks(0, node.chunk_start().value);
      // A node on the right edge can cover chunks beyond the blob, so its end may exceed total;
      // then nothing remains after it.
      if (node.chunk_end().value < total) want |= chunks(node.chunk_end().value, total);
      EXPECT_EQ(r.valid, want) << node.debug();
      EXPECT_FALSE(r.error.has_value());
      ++checked;
    }
  }
  // 14 groups have 13 parent nodes, and each was damaged in two places. The count shows that the
  // loop did not skip any pair.
  EXPECT_EQ(checked, 2 * 13);
}

TEST(Validate, DamagedGroupHidesOnlyThatGroup) {
  const uint64_t size = 6 * kGroup + 10;  // the seventh group is 10 bytes and alone under its node
  std::vector<uint8_t> data = random_bytes_bytewise(size, 22);
  PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
  const uint64_t total = ChunkNum::chunks(size).value;
  for (uint64_t g = 0; g < 7; ++g) {
    std::vector<uint8_t> bad = data;
    // Offset 5 stays inside the last group too, which has only 10 bytes.
    bad[g * kGroup + 5] ^= 1;
    Result r = run(ob, MemReader(bad), ChunkRanges::all());
    ChunkRanges want;
    if (g > 0) want |= chunks(0, 16 * g);
    // For the last group, 16 * 7 = 112 is past the total of 97 chunks, so there is no range after
    // it.
    if (16 * (g + 1) < total) want |= chunks(16 * (g + 1), total);
    EXPECT_EQ(r.valid, want) << g;
  }
}

// The reader holds three and a half of the five groups. Groups 0 to 2 verify, giving chunks 0 to
// 47, and reading group 3 runs past the end, which is an error and not a mere mismatch.
TEST(Validate, ShortDataEndsWithAnError) {
  std::vector<uint8_t> data = random_bytes_bytewise(5 * kGroup, 23);
  PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
  Result r = run(ob, MemReader(std::span(data).first(3 * kGroup + kGroup / 2)), ChunkRanges::all());
  EXPECT_EQ(r.valid, chunks(0, 48));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->kind(), IoErrorKind::UnexpectedEof);
}

TEST(Validate, ShortOutboardEndsWithAnError) {
  std::vector<uint8_t> data = random_bytes_bytewise(5 * kGroup, 24);
  PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
  // Three of the four pairs: the last one (node 2, groups 2 and 3) is missing.
  PreOrderOutboard cut(ob.root, ob.tree, std::make_shared<SharedBytesReader>(Bytes::copy_from(std::span(ob.data).first(192))));
  Result r = run(cut, MemReader(data), ChunkRanges::all());
  // Pairs are stored in the order 3, 1, 0, 2. The first 192 bytes hold 3, 1 and 0, enough to
  // verify groups 0 and 1 before loading node 2 fails.
  EXPECT_EQ(r.valid, chunks(0, 32));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "Read past end of buffer");
  // A size record far beyond the data and the outboard.
  PreOrderMemOutboard huge(ob.root, WeaveTree(UINT64_MAX, B4), ob.data);
  // Only the way it ends matters here: either nothing verifies or an error is reported. The read
  // buffer stays at 16 KiB, because it is the smaller of the group size and the recorded size.
  Result h = run(huge, MemReader(data), ChunkRanges::all());
  EXPECT_TRUE(h.items.empty() || h.error.has_value());
}

// Counts the reads made through it.
struct CountingReader final : ReadAt {
  explicit CountingReader(std::span<const uint8_t> d) : inner(d) {}
  std::expected<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    ++reads;
    return inner.read_at(offset, buf);
  }
  std::expected<std::span<const uint8_t>, IoError> read_exact_at(uint64_t offset,
                                                                std::span<uint8_t> scratch) const override {
    // Forwards to the inner reader's own method, so one call from the validator counts as one
    // read.
    ++reads;
    return inner.read_exact_at(offset, scratch);
  }
  MemReader inner;
  // Mutable because the ReadAt methods are const.
  mutable int reads = 0;
};

// Construction reads no data, and each call to next reads exactly one group. Pairs come from the
// in-memory outboard and do not pass through the counter.
TEST(Validate, ReadsLazily) {
  std::vector<uint8_t> data = random_bytes_bytewise(8 * kGroup, 25);
  PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
  CountingReader reader(data);
  ChunkRanges all = ChunkRanges::all();
  ValidRanges it(ob, reader, all);
  EXPECT_EQ(reader.reads, 0);
  ASSERT_TRUE(it.next().has_value());
  EXPECT_EQ(reader.reads, 1);
  ASSERT_TRUE(it.next().has_value());
  EXPECT_EQ(reader.reads, 2);
  // Two items were already taken above; the loop should find the other six.
  int n = 2;
  while (it.next()) ++n;
  EXPECT_EQ(n, 8);
  EXPECT_EQ(reader.reads, 8);
  // Once ended, the sequence stays ended.
  EXPECT_FALSE(it.next().has_value());
}

// A block size read from stored data sizes the chunk-group buffer: one above 4 is refused before anything is
// allocated or read.
TEST(Validate, UnsupportedBlockSizeIsRefused) {
  std::vector<uint8_t> data = random_bytes_bytewise(3 * kGroup, 26);
  PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
  // 5 is the first value above the limit. With 32 a group would be 4 TiB, still below the recorded
  // size of 2^50 bytes, so capping the buffer at the size would not help. 200 exceeds the width of
  // the shifted integer.
  for (uint8_t log : {5, 32, 200}) {
    CountingReader reader(data);
    PreOrderMemOutboard bad(ob.root, WeaveTree(uint64_t{1} << 50, BlockSize{log}), ob.data);
    Result r = run(bad, reader, ChunkRanges::all());
    EXPECT_TRUE(r.items.empty());
    ASSERT_TRUE(r.error.has_value()) << int(log);
    EXPECT_EQ(r.error->kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error->message(), "unsupported block size");
    EXPECT_EQ(reader.reads, 0);
    std::vector<uint8_t> outboard(64);
    auto root = outboard_with_mode(reader, WeaveTree(uint64_t{1} << 50, BlockSize{log}), outboard);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().message(), "unsupported block size");
    // Loading reports an error here, which differs from a successful load that finds no pair.
    EXPECT_FALSE(bad.load(TreeNode(uint64_t{1} << 40)).has_value());
  }
  EXPECT_FALSE(BlockSize::from_chunk_log(5).has_value());
  EXPECT_EQ(BlockSize::from_chunk_log(4), BlockSize::standard());
}

}  // namespace
}  // namespace hashweave
