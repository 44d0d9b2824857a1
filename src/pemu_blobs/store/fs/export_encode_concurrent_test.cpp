// Tests of the exports' pooled encoder: for any blob, ranges, block size and thread count it sends exactly what
// the plain stream encoder sends, also when data or pairs are corrupt, reads fail or the receiver goes; and the
// blocks it fills come back to their pool.
#include "pemu_blobs/store/fs/export_encode.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "pemu_blobs/testing/blob_fixture.hpp"

namespace pemu::blobs::store::fs {
namespace {

using blobs::testing::chunks;
using hashweave::ChunkRanges;
using hashweave::EncodedItem;

// Reads of borrowed bytes that fail once they reach `fail_from`.
class FailingReader final : public hashweave::ReadAt {
 public:
  // Keeps only a view of the bytes, so the vector behind `data` must outlive the reader.
  FailingReader(std::span<const uint8_t> data, uint64_t fail_from) : data_(data), fail_from_(fail_from) {}
  std::expected<size_t, hashweave::IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    // A read fails whole when its end passes the limit, even if it starts before it. With a limit
    // in group 6, one thread's joined read of groups 4 to 7 fails; the encoder then reads them
    // singly, so 4 and 5 still go out before the error.
    if (offset + buf.size() > fail_from_) return std::unexpected(hashweave::IoError(hashweave::IoError::Other, "bad sector"));
    return hashweave::MemReader(data_).read_at(offset, buf);
  }

 private:
  std::span<const uint8_t> data_;
  uint64_t fail_from_;
};

// The expected stream. The sink accepts every item, so the traversal ends by itself, with End or
// with its first error.
std::vector<EncodedItem> reference(const hashweave::ReadAt& data, const hashweave::Outboard& ob, const ChunkRanges& r) {
  std::vector<EncodedItem> out;
  hashweave::traverse_ranges_validated(data, ob, r.ref(), [&](EncodedItem i) {
    out.push_back(std::move(i));
    return true;
  });
  return out;
}

// The returned leaves are slices of pooled blocks, so holding the vector holds the blocks as well.
std::vector<EncodedItem> pooled(const hashweave::ReadAt& data, const hashweave::Outboard& ob, const ChunkRanges& r,
                                const EncodeOptions& options) {
  std::vector<EncodedItem> out;
  encode_ranges_pooled(data, ob, r.ref(), [&](EncodedItem i) {
    out.push_back(std::move(i));
    return true;
  }, options);
  return out;
}

// One letter per item, picked by the variant's index, so that a failed comparison prints where two
// streams part instead of their bytes.
std::string kinds(const std::vector<EncodedItem>& items) {
  std::string s;
  for (const auto& i : items) s += "SPLEZ"[i.item.index()];
  return s;
}

ChunkRanges chunks_from(uint64_t a) { return ChunkRanges::from(hashweave::ChunkNum(a)); }

struct RangeCase {
  const char* name;
  ChunkRanges ranges;
};

// A group is 16 chunks, so these ranges cut groups at different places: 5 to 40 takes parts of
// groups 0 and 2 and the whole of group 1, while 17 starts one chunk into group 1.
std::vector<RangeCase> range_cases() {
  return {
      {"all", ChunkRanges::all()},
      {"none", ChunkRanges()},
      {"first chunk", chunks(0, 1)},
      {"inside groups", chunks(5, 40)},
      {"several", chunks(3, 4) | chunks(20, 70) | chunks_from(100)},
      {"open from 17", chunks_from(17)},
      {"past the end", chunks_from(100000)},
  };
}

// Blocks of 64 KiB (four chunk groups) with four threads: many blocks, each cut into parts; and the exports' own.
struct Config {
  const char* name;
  size_t block_bytes;  // 0: the exports' pool
  unsigned threads;
};
// With 64 KiB blocks the smallest part is a quarter of a block, 16 KiB, so four threads give each
// group of a full block its own part.
const Config kConfigs[] = {{"64 KiB, 1 thread", 64 << 10, 1}, {"64 KiB, 4 threads", 64 << 10, 4},
                         {"exports' pool, 3 threads", 0, 3}};

// With `block_bytes` 0 the pool stays null, which selects the exports' pool. The options hold a
// plain pointer, so the caller's `pool` must outlive the encoding.
EncodeOptions options_for(const Config& s, std::unique_ptr<BlockPool>& pool) {
  if (s.block_bytes) pool = std::make_unique<BlockPool>(s.block_bytes, 4);
  return EncodeOptions{.threads = s.threads, .pool = pool.get()};
}

TEST(PooledEncoder, SendsWhatTheStreamEncoderSends) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{16384}, size_t{16385}, size_t{100000},
                      size_t{300017}}) {
    const auto data = blobs::testing::test_bytes(size, size);
    const auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
    const hashweave::MemReader reader(data);
    for (const auto& rc : range_cases()) {
      const auto want = reference(reader, ob, rc.ranges);
      for (const Config& s : kConfigs) {
        SCOPED_TRACE(::testing::Message() << "size " << size << ", " << rc.name << ", " << s.name);
        // Declared before `got`, so the items and the slices they hold are destroyed before the
        // pool.
        std::unique_ptr<BlockPool> pool;
        const auto got = pooled(reader, ob, rc.ranges, options_for(s, pool));
        EXPECT_EQ(kinds(got), kinds(want));
        EXPECT_TRUE(got == want);
        // Equality alone would also hold if both streams ended in the same error. Intact input has
        // to reach End, even for no ranges, where the stream is just Size and End.
        ASSERT_TRUE(std::holds_alternative<EncodedItem::End>(got.back().item));
      }
    }
  }
}

TEST(PooledEncoder, EndsAtTheSameFirstErrorAsTheStreamEncoder) {
  constexpr size_t kSize = 300017;
  const auto data = blobs::testing::test_bytes(kSize, 3);
  const auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
  struct Fault {
    const char* name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> data;  // the bytes the reader sees
    // Changes the stored pairs in place. A pair is two 32-byte hashes, so offset 64 * 3 + 40 falls
    // in the second hash of the fourth pair.
    std::function<void(hashweave::PreOrderMemOutboard&)> outboard;
    // The default lies beyond any read made here, so such a fault has no failing reads.
    uint64_t fail_from = UINT64_MAX;
  };
  auto flip = [](size_t at) {
    return [at](std::vector<uint8_t> d) {
      d[at] ^= 1;
      return d;
    };
  };
  auto same = [](std::vector<uint8_t> d) { return d; };
  auto keep = [](hashweave::PreOrderMemOutboard&) {};
  const Fault faults[] = {
      {"first group's first byte", flip(0), keep},
      {"a group in a block's second part", flip(5 * 16384 + 77), keep},
      {"two groups in different parts", [](std::vector<uint8_t> d) {
         // Group 9 is damaged as well, but group 2 comes first in the stream, so the error must
         // name group 2 whichever thread finishes first.
         d[9 * 16384] ^= 1;
         d[2 * 16384 + 5] ^= 1;
         return d;
       }, keep},
      {"the last, short group", flip(kSize - 1), keep},
      {"a pair deep in the tree", same, [](hashweave::PreOrderMemOutboard& o) { o.data[64 * 3 + 40] ^= 1; }},
      {"the root's pair", same, [](hashweave::PreOrderMemOutboard& o) { o.data[1] ^= 1; }},
      {"data shorter than the size", [](std::vector<uint8_t> d) {
         d.resize(7 * 16384 + 100);
         return d;
       }, keep},
      {"reads failing inside a block", same, keep, 6 * 16384 + 10},
      {"reads failing at a block's start", same, keep, 8 * 16384},
  };
  for (const Fault& f : faults) {
    auto bytes = f.data(data);
    // A fresh copy for each fault. Only the pairs are altered and the root hash stays, which is
    // what exposes a damaged root pair.
    auto outboard = ob;
    f.outboard(outboard);
    const FailingReader reader(bytes, f.fail_from);
    for (const auto& rc : range_cases()) {
      // Narrow ranges may miss the fault; the pooled encoder must then reach End too and not
      // report damage outside the selection.
      const auto want = reference(reader, outboard, rc.ranges);
      for (const Config& s : kConfigs) {
        SCOPED_TRACE(::testing::Message() << f.name << ", " << rc.name << ", " << s.name);
        std::unique_ptr<BlockPool> pool;
        const auto got = pooled(reader, outboard, rc.ranges, options_for(s, pool));
        EXPECT_EQ(kinds(got), kinds(want));
        EXPECT_TRUE(got == want);
      }
    }
    // Every fault shows in a read of everything.
    EXPECT_TRUE(std::holds_alternative<hashweave::EncodeError>(reference(reader, outboard, ChunkRanges::all()).back().item))
        << f.name;
  }
}

TEST(PooledEncoder, StopsAtOnceWhenTheReceiverIsGone) {
  const auto data = blobs::testing::test_bytes(300017, 5);
  const auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
  const hashweave::MemReader reader(data);
  // The 300017 bytes make 19 groups, so the full stream has 39 items: Size, 18 parents, 19 leaves
  // and End. Stopping at 1 refuses the Size, at 2 the root's parent, at 7 the first leaf, and at
  // 30 an item well into later blocks.
  for (size_t stop_after : {size_t{1}, size_t{2}, size_t{7}, size_t{30}}) {
    for (const Config& s : kConfigs) {
      std::unique_ptr<BlockPool> pool;
      size_t offered = 0;
      encode_ranges_pooled(reader, ob, ChunkRanges::all().ref(), [&](EncodedItem) { return ++offered < stop_after; },
                           options_for(s, pool));
      // One more call after the sink returned false would make the count exceed `stop_after`.
      EXPECT_EQ(offered, stop_after) << s.name;
    }
  }
}

TEST(BlockPool, ABlockComesBackWhenItsLastSliceGoesAndSpareBlocksAreCapped) {
  BlockPool pool(4096, 2);
  EXPECT_EQ(pool.spare(), 0u);
  auto a = pool.take();
  ASSERT_EQ(a->size(), 4096u);
  const uint8_t* const a_mem = a->data();
  hashweave::Bytes slice = hashweave::Bytes::from_shared(a).slice(10, 20);
  a.reset();
  EXPECT_EQ(pool.spare(), 0u);  // the slice still holds it
  slice = hashweave::Bytes();
  EXPECT_EQ(pool.spare(), 1u);
  auto again = pool.take();
  EXPECT_EQ(again->data(), a_mem);  // the same memory, reused
  auto b = pool.take();
  auto c = pool.take();
  again.reset();
  b.reset();
  c.reset();
  // Three blocks came back but the pool keeps at most two, so the third is not kept.
  EXPECT_EQ(pool.spare(), 2u);
}

TEST(PooledEncoder, BlocksGoBackToThePoolOnceTheItemsAreDropped) {
  const auto data = blobs::testing::test_bytes(300017, 9);
  const auto ob = hashweave::PreOrderMemOutboard::create(data, hashweave::BlockSize::standard());
  const hashweave::MemReader reader(data);
  // Room for 64 spare blocks, far more than one run needs, so none is discarded and `spare()`
  // counts every block the run took.
  BlockPool pool(64 << 10, 64);
  {
    const auto items = pooled(reader, ob, ChunkRanges::all(), EncodeOptions{.threads = 2, .pool = &pool});
    EXPECT_EQ(pool.spare(), 0u);  // every block is held by the items
  }
  const size_t blocks = pool.spare();
  // 19 groups at four to a block fill four blocks and leave three groups for a fifth.
  EXPECT_GE(blocks, 5u);
  // Encoding again with each block dropped right away takes no new block.
  encode_ranges_pooled(reader, ob, ChunkRanges::all().ref(), [](EncodedItem) { return true; },
                       EncodeOptions{.threads = 2, .pool = &pool});
  // Each block returns before the next is taken, so the count dips by one and recovers; a newly
  // made block would have raised it.
  EXPECT_EQ(pool.spare(), blocks);
}

}  // namespace
}  // namespace pemu::blobs::store::fs
