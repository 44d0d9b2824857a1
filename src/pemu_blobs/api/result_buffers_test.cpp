// Tests of the spare result buffers of whole-blob reads.
#include "pemu_blobs/api/result_buffers.hpp"

#include <gtest/gtest.h>

namespace pemu::blobs::api {
namespace {

TEST(ResultBuffers, ABufferComesBackWhenItsLastHolderGoesAndIsReusedEmpty) {
  ResultBuffers buffers(100, 1000, 1);
  auto first = buffers.take(500);
  EXPECT_FALSE(first.reused);
  first.buffer->assign(500, 7);
  const uint8_t* mem = first.buffer->data();
  std::shared_ptr<const std::vector<uint8_t>> other_holder = first.buffer;
  first.buffer.reset();
  EXPECT_EQ(buffers.spare(), 0u) << "still held";
  EXPECT_FALSE(buffers.take(500).reused) << "a held buffer is never handed out again";
  other_holder.reset();
  ASSERT_EQ(buffers.spare(), 1u);
  auto again = buffers.take(400);
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.buffer->data(), mem);
  EXPECT_TRUE(again.buffer->empty());
  EXPECT_GE(again.buffer->capacity(), 500u);
  EXPECT_EQ(buffers.spare(), 0u);
}

TEST(ResultBuffers, OnlyBuffersInTheSizeBandAreKeptUpToTheCapAndTheLargerWins) {
  struct Case {
    std::vector<size_t> capacities;  // buffers let go in this order
    std::vector<size_t> kept;        // capacities kept, smallest first
  };
  const Case cases[] = {
      {{99}, {}},                       // too small to be worth keeping
      {{1001}, {}},                     // too large to keep idle
      {{100, 1000}, {100, 1000}},       // both ends of the band
      {{300, 200, 400}, {300, 400}},    // over the cap: the smallest goes
      {{800, 200, 100}, {200, 800}},    // a smaller one does not push out larger ones
  };
  for (const Case& c : cases) {
    ResultBuffers buffers(100, 1000, 2);
    std::vector<ResultBuffers::Taken> taken;
    for (size_t cap : c.capacities) {
      taken.push_back(buffers.take(cap));
      taken.back().buffer->reserve(cap);
    }
    for (auto& t : taken) t.buffer.reset();
    EXPECT_EQ(buffers.spare(), c.kept.size());
    // Taking what is kept, smallest fitting first, hands each kept capacity out once.
    std::vector<size_t> got;
    std::vector<ResultBuffers::Taken> held;
    for (size_t cap : c.kept) {
      held.push_back(buffers.take(cap));
      EXPECT_TRUE(held.back().reused);
      got.push_back(held.back().buffer->capacity());
    }
    EXPECT_EQ(got, c.kept);
    EXPECT_EQ(buffers.spare(), 0u);
  }
}

TEST(ResultBuffers, TheSmallestBufferWithRoomIsTakenAndNoneWithoutRoom) {
  ResultBuffers buffers(100, 1000, 3);
  {
    auto a = buffers.take(0), b = buffers.take(0), c = buffers.take(0);
    a.buffer->reserve(200);
    b.buffer->reserve(600);
    c.buffer->reserve(400);
  }
  ASSERT_EQ(buffers.spare(), 3u);
  auto t = buffers.take(300);
  ASSERT_TRUE(t.reused);
  EXPECT_GE(t.buffer->capacity(), 400u);
  EXPECT_LT(t.buffer->capacity(), 600u);
  auto none = buffers.take(700);
  EXPECT_FALSE(none.reused) << "no spare buffer has room for 700 bytes";
  EXPECT_EQ(buffers.spare(), 2u);
  EXPECT_FALSE(buffers.take(250).reused) << "600 is more than twice 250 and 200 too small";
  EXPECT_FALSE(buffers.take(99).reused) << "a read below the band takes no spare";
  EXPECT_EQ(buffers.spare(), 2u);
  EXPECT_TRUE(buffers.take(100).reused) << "200 is twice 100";
}

TEST(ResultBuffers, ABufferMayOutliveItsHolder) {
  std::shared_ptr<std::vector<uint8_t>> kept;
  {
    ResultBuffers buffers(100, 1000, 1);
    kept = buffers.take(500).buffer;
    kept->assign(500, 1);
  }
  kept.reset();  // goes back to the state the deleter holds, freed with it: no leak, no use after free
}

}  // namespace
}  // namespace pemu::blobs::api
