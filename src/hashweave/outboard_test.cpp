// Tests of outboard computation and loading: roots equal BLAKE3 of the data, pairs sit at their pre-order
// positions, and short data or short outboards are errors.
#include "hashweave/outboard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <random>

#include "base/crypto/blake3.hpp"

#include "hashweave/testing/stream_fixture.hpp"

namespace hashweave {
namespace {

using testing::B4;
using testing::kGroup;
using testing::random_bytes_bytewise;

namespace b3 = base::crypto::blake3;

// The chaining value of groups [lo, hi) built independently, chunk by chunk, with BLAKE3's chunk states.
Hash subtree_cv(std::span<const uint8_t> data, uint64_t lo_chunk, uint64_t hi_chunk) {
  // A single chunk ends the recursion. Its absolute chunk number goes into the chunk state as the
  // counter, so equal bytes at another position give another value, and lo_chunk must count from
  // the start of the blob.
  if (hi_chunk - lo_chunk == 1) {
    b3::ChunkState c(b3::Mode::hash(), lo_chunk);
    uint64_t start = lo_chunk * 1024;
    // The last chunk of the data may be short, so its length is cut to what is left. The chunk
    // must start inside the data, as data.size() - start is unsigned and would wrap.
    c.update(data.subspan(start, std::min<uint64_t>(1024, data.size() - start)));
    return c.chaining_value();
  }
  // bit_floor(n - 1) is the largest power of two below n, which gives BLAKE3's rule that the left
  // subtree is full: 16 chunks split 8 and 8, 5 chunks split 4 and 1.
  uint64_t split = lo_chunk + std::bit_floor(hi_chunk - lo_chunk - 1);
  return b3::parent_cv(subtree_cv(data, lo_chunk, split), subtree_cv(data, split, hi_chunk), false);
}

TEST(Outboard, RootEqualsBlake3OfTheBlob) {
  // Sizes sit on and one byte either side of the 1024-byte chunk and the 16384-byte group, where
  // the tree changes shape.
  std::vector<uint64_t> sizes = {0,     1,     1023,  1024,       1025,         16383,    16384,
                                 16385, 24576, 40000, 5 * kGroup, (1 << 20) + 1, 10 * kGroup};
  std::mt19937_64 rng(11);
  // The generator has a fixed seed, so a failing size comes back on the next run.
  for (int i = 0; i < 8; ++i) sizes.push_back(rng() % (3 << 20));
  for (uint64_t size : sizes) {
    std::vector<uint8_t> data = random_bytes_bytewise(size, size);
    for (uint8_t log : {4, 0, 2}) {
      // Smaller blocks mean more stored pairs, so above 1 MiB just the 16-chunk block is tried.
      if (log != 4 && size > (1 << 20)) continue;
      PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, BlockSize::from_chunk_log(log).value());
      // The expected hash does not depend on log: block size decides which pairs are stored, not
      // what the root is.
      EXPECT_EQ(ob.root, b3::hash(data)) << size << " B=" << int(log);
      EXPECT_EQ(ob.data.size(), ob.tree.outboard_size());
      EXPECT_EQ(ob.tree, WeaveTree(size, BlockSize::from_chunk_log(log).value()));
    }
  }
}

// A pair joins two groups, so no data and a single full group both leave nothing to store, and the
// root alone describes the blob.
TEST(Outboard, EmptyAndOneGroup) {
  PreOrderMemOutboard empty = PreOrderMemOutboard::create({}, B4);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.root, b3::hash({}));
  std::vector<uint8_t> group = random_bytes_bytewise(kGroup, 1);
  EXPECT_TRUE(PreOrderMemOutboard::create(group, B4).data.empty());
}

TEST(Outboard, TwoGroupsHoldBothChainingValues) {
  std::vector<uint8_t> data = random_bytes_bytewise(16385, 2);
  PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
  // One pair of two 32-byte chaining values, since 16385 bytes make two groups and so one parent.
  ASSERT_EQ(ob.data.size(), 64u);
  Hash first = subtree_cv(data, 0, 16);
  b3::Hasher last;  // the one-byte second group at chunk counter 16
  // The offset goes in before the data because it sets the chunk counter: 16384 / 1024 = 16.
  // Without it the byte would hash as chunk 0 and the second half of the pair would not match.
  ASSERT_TRUE(last.set_input_offset(16384));
  last.update(std::span(data).subspan(16384));
  EXPECT_EQ(std::vector<uint8_t>(ob.data.begin(), ob.data.begin() + 32), std::vector<uint8_t>(first.begin(), first.end()));
  Hash second = last.finalize_non_root();
  EXPECT_EQ(std::vector<uint8_t>(ob.data.begin() + 32, ob.data.end()),
            std::vector<uint8_t>(second.begin(), second.end()));
  // The flag is true as this parent is the root of the whole tree; the same pair hashed with false
  // would give a different value.
  EXPECT_EQ(parent_cv(first, second, true), ob.root);
  EXPECT_EQ(hash_subtree(ChunkNum(16), std::span(data).subspan(16384), false), second);
}

TEST(Outboard, FiveGroupsInPreOrder) {
  std::vector<uint8_t> data = random_bytes_bytewise(5 * kGroup, 3);
  PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
  // Five groups need four parents, and 4 * 64 = 256.
  ASSERT_EQ(ob.data.size(), 256u);
  Hash g[5];
  for (int i = 0; i < 5; ++i) g[i] = subtree_cv(data, 16 * i, 16 * (i + 1));
  Hash n0 = b3::parent_cv(g[0], g[1], false), n2 = b3::parent_cv(g[2], g[3], false);
  Hash n1 = b3::parent_cv(n0, n2, false);
  // A parent comes before its children and the left subtree before the right, so the root's pair
  // is at byte 0 and node 2's at byte 192. The fifth group hangs directly under the root.
  const std::pair<Hash, Hash> want[] = {{n1, g[4]}, {n0, n2}, {g[0], g[1]}, {g[2], g[3]}};  // nodes 3, 1, 0, 2
  for (size_t i = 0; i < 4; ++i) {
    HashPair got = parse_hash_pair(std::span<const uint8_t, 64>(ob.data.data() + 64 * i, 64));
    EXPECT_EQ(got, want[i]) << i;
  }
  EXPECT_EQ(ob.load(ob.tree.unshift(TreeNode(1))).value(), want[1]);
  // Node 4 covers the fifth group alone and has no second child. Its load succeeds with no pair,
  // which callers must tell apart from an error.
  EXPECT_EQ(ob.load(ob.tree.unshift(TreeNode(4))).value(), std::nullopt);
}

TEST(Outboard, LoadsThroughReadersMatchMemory) {
  std::vector<uint8_t> data = random_bytes_bytewise(37 * kGroup + 77, 4);
  PreOrderMemOutboard mem = PreOrderMemOutboard::create(data, B4);
  char tmpl[] = "/tmp/dc_outboard_XXXXXX";
  // mkstemp replaces the X's in tmpl, so the same array then names the file for FileReader::open
  // and unlink.
  int fd = mkstemp(tmpl);
  ASSERT_EQ(write(fd, mem.data.data(), mem.data.size()), static_cast<ssize_t>(mem.data.size()));
  close(fd);
  PreOrderOutboard shared(mem.root, mem.tree, std::make_shared<SharedBytesReader>(Bytes::copy_from(mem.data)));
  PreOrderOutboard file(mem.root, mem.tree, std::make_shared<FileReader>(FileReader::open(tmpl).value()));
  // The name can go once the reader has the file open: on POSIX an unlinked file stays readable
  // through an open descriptor, and no later failure leaves it behind.
  unlink(tmpl);
  for (uint64_t s = 0; s < mem.tree.shifted_filled_size(); ++s) {
    TreeNode n = mem.tree.unshift(TreeNode(s));
    auto want = mem.load(n).value();
    EXPECT_EQ(shared.load(n).value(), want);
    EXPECT_EQ(file.load(n).value(), want);
  }
}

TEST(Outboard, ShortInputsAreErrors) {
  std::vector<uint8_t> data = random_bytes_bytewise(9 * kGroup, 5);
  WeaveTree tree(data.size(), B4);
  std::vector<uint8_t> outboard(tree.outboard_size());

  // Data shorter than the tree's size.
  auto short_data = outboard_with_mode(MemReader(std::span(data).first(8 * kGroup + 5)), tree, outboard);
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_data.error().message(), "failed to fill whole buffer");

  // An outboard buffer shorter than the tree's outboard size.
  std::vector<uint8_t> small(tree.outboard_size() - 1);
  auto short_outboard = outboard_with_mode(MemReader(data), tree, small);
  ASSERT_FALSE(short_outboard.has_value());
  EXPECT_EQ(short_outboard.error().kind(), IoErrorKind::InvalidInput);

  // Outboards whose bytes end before their geometry's: every missing pair is an error, never a stray read.
  PreOrderMemOutboard ob = PreOrderMemOutboard::create(data, B4);
  // The root and tree still describe nine groups, but 100 bytes hold the first pair (bytes 0 to
  // 63) and 36 bytes of the second.
  PreOrderMemOutboard cut(ob.root, ob.tree, std::vector<uint8_t>(ob.data.begin(), ob.data.begin() + 100));
  PreOrderOutboard cut_reader(ob.root, ob.tree,
                              std::make_shared<SharedBytesReader>(Bytes::copy_from(std::span(ob.data).first(100))));
  size_t errors = 0;
  for (uint64_t s = 0; s < ob.tree.shifted_filled_size(); ++s) {
    TreeNode n = ob.tree.unshift(TreeNode(s));
    auto offset = ob.tree.pre_order_offset(n);
    auto a = cut.load(n);
    auto b = cut_reader.load(n);
    // The offset counts pairs, not bytes. A node without a pair has no offset and goes to the else
    // branch, where load must succeed.
    if (offset && *offset >= 1) {  // only the first pair is whole in 100 bytes
      EXPECT_FALSE(a.has_value());
      EXPECT_FALSE(b.has_value());
      ++errors;
    } else {
      EXPECT_TRUE(a.has_value());
      EXPECT_TRUE(b.has_value());
    }
  }
  // Nine groups have eight pairs, at offsets 0 to 7, and all but the first are cut. The count also
  // shows that the error branch really ran.
  EXPECT_EQ(errors, 7u);
  // A size far beyond the outboard (as from a damaged size record).
  PreOrderMemOutboard huge(ob.root, WeaveTree(UINT64_MAX, B4), ob.data);
  // The root's pair comes first in pre-order whatever the size, so it lies within the 512 bytes
  // present, while a node near the end of the numbering points far past them.
  EXPECT_TRUE(huge.load(huge.tree.root()).has_value());
  EXPECT_FALSE(huge.load(huge.tree.unshift(TreeNode(huge.tree.shifted_filled_size() - 2))).has_value());
}

}  // namespace
}  // namespace hashweave
