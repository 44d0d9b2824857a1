// The test backends themselves: the Nth call fails, and a crash keeps only what was synced.
#include "vorn/testing/fault_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vorn/tree_store/page_store/in_memory_backend.hpp"

namespace vorn::testing {
namespace {

TEST(FaultyBackend, FailsExactlyTheNthCall) {
  auto inner = std::make_shared<tree_store::page_store::InMemoryBackend>();
  ASSERT_TRUE(inner->set_len(16));
  FaultyBackend b(inner);
  std::vector<uint8_t> buf(4, 1);
  b.fail_nth(FaultOp::Write, 3);
  EXPECT_TRUE(b.write(0, buf));
  EXPECT_TRUE(b.write(0, buf));
  auto third = b.write(0, buf);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "injected I/O failure");
  EXPECT_TRUE(b.write(0, buf));
  EXPECT_EQ(b.calls(FaultOp::Write), 4u);
  EXPECT_EQ(b.injected(), 1u);
  b.fail_nth(FaultOp::Sync, 1, true);
  EXPECT_FALSE(b.sync_data());
  EXPECT_FALSE(b.sync_data());
  b.heal();
  EXPECT_TRUE(b.sync_data());
  b.fail_nth(FaultOp::Read, 2);
  EXPECT_TRUE(b.read(0, buf));
  EXPECT_FALSE(b.read(0, buf));
  b.fail_nth(FaultOp::SetLen, 1);
  EXPECT_FALSE(b.set_len(32));
  EXPECT_EQ(*b.len(), 16u);
}

TEST(CrashBackend, KeepsOnlySyncedBytesAndCutsAtAWrite) {
  CrashBackend b;
  std::vector<uint8_t> a(8, 0xAA), c(8, 0xCC);
  ASSERT_TRUE(b.write(0, a));
  ASSERT_TRUE(b.sync_data());
  ASSERT_TRUE(b.write(8, c));
  EXPECT_EQ(b.current_image().size(), 16u);
  EXPECT_EQ(b.durable_image(), a);
  b.cut_after_writes(1);
  EXPECT_TRUE(b.write(0, c));
  EXPECT_FALSE(b.write(8, a));
  EXPECT_TRUE(b.crashed());
  std::vector<uint8_t> out(8);
  EXPECT_FALSE(b.read(0, out));
  EXPECT_FALSE(b.sync_data());
  EXPECT_EQ(b.durable_image(), a);
  CrashBackend after(b.durable_image());
  ASSERT_TRUE(after.read(0, out));
  EXPECT_EQ(out, a);
}

TEST(CrashBackend, CutsAfterAnyOperation) {
  std::vector<uint8_t> a(8, 0xAA), c(8, 0xCC);
  // ops: write, sync, set_len, write; a cut after n ops leaves these images.
  struct Case {
    uint64_t cut;
    std::vector<uint8_t> durable;
    size_t current_len;
  };
  const Case cases[] = {{0, {}, 0}, {1, {}, 8}, {2, a, 8}, {3, a, 16}, {4, a, 16}};
  for (const auto& c_ : cases) {
    CrashBackend b;
    b.cut_after_ops(c_.cut);
    const bool ok = b.write(0, a) && b.sync_data() && b.set_len(16) && b.write(8, c);
    EXPECT_EQ(ok, c_.cut >= 4) << c_.cut;
    EXPECT_EQ(b.crashed(), c_.cut < 4) << c_.cut;
    EXPECT_EQ(b.ops(), c_.cut) << c_.cut;
    EXPECT_EQ(b.durable_image(), c_.durable) << c_.cut;
    EXPECT_EQ(b.current_image().size(), c_.current_len) << c_.cut;
  }
}

// A sync copies only the blocks written since the last one; the durable image must still be exactly what the
// volatile one was at each sync, through writes across block edges, shrinking, growing and writes past the end.
TEST(CrashBackend, EachSyncMakesTheWholeVolatileImageDurable) {
  CrashBackend b(std::vector<uint8_t>(10000, 0x11));
  std::vector<uint8_t> synced(10000, 0x11);
  // Shrinking past what was last synced and growing again: the bytes in between read as zeros after the sync.
  ASSERT_TRUE(b.write(10, std::vector<uint8_t>(4, 0x22)));
  ASSERT_TRUE(b.set_len(5000));
  ASSERT_TRUE(b.set_len(12000));
  ASSERT_TRUE(b.sync_data());
  std::fill_n(synced.begin() + 10, 4, 0x22);
  synced.resize(5000);
  synced.resize(12000, 0);
  ASSERT_EQ(b.durable_image(), synced);

  std::mt19937_64 rng(7);
  for (int op = 0; op < 3000; ++op) {
    const uint64_t size = b.current_image().size();
    switch (rng() % 8) {
      case 0:
        ASSERT_TRUE(b.set_len(rng() % 40000));
        break;
      case 1:
        ASSERT_TRUE(b.sync_data());
        synced = b.current_image();
        break;
      default: {
        const uint64_t offset = rng() % (size + 9000);
        std::vector<uint8_t> data(1 + rng() % 9000, static_cast<uint8_t>(rng()));
        ASSERT_TRUE(b.write(offset, data));
      }
    }
    ASSERT_EQ(b.durable_image(), synced) << "after operation " << op;
  }
}

}  // namespace
}  // namespace vorn::testing
