// Page buffer memory: slots reused, aligned and disjoint; other sizes pass through; an emptied class shrinks.
#include "vorn/tree_store/page_store/page_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorn::tree_store::page_store {
namespace {

TEST(PageMemory, FreedSlotServesTheNextBufferOfItsSize) {
  const size_t sizes[] = {512, 4096, 16384, 65536};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const size_t live_before = page_memory::usage(size).live;
    void* keep = page_memory::allocate(size);  // holds the class open, so it does not shrink meanwhile
    void* a = page_memory::allocate(size);
    EXPECT_EQ(page_memory::usage(size).live, live_before + 2);
    page_memory::deallocate(a, size);
    void* b = page_memory::allocate(size);
    EXPECT_EQ(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % size, 0u);
    page_memory::deallocate(b, size);
    page_memory::deallocate(keep, size);
    EXPECT_EQ(page_memory::usage(size).live, live_before);
  }
}

TEST(PageMemory, SizesOutsideThePoolPassThrough) {
  const size_t sizes[] = {1, 100, 256, 4095, 4097, 12288, size_t{128} << 10, size_t{1} << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    EXPECT_EQ(page_memory::usage(size).slabs, 0u);
    auto* p = static_cast<uint8_t*>(page_memory::allocate(size));
    std::memset(p, 0xA5, size);
    EXPECT_EQ(p[size - 1], 0xA5);
    EXPECT_EQ(page_memory::usage(size).live, 0u);
    page_memory::deallocate(p, size);
  }
}

TEST(PageMemory, BuffersAcrossSeveralSlabsAreDisjointAndKeepTheirBytes) {
  constexpr size_t SIZE = 4096;
  const size_t count = 3 * page_memory::SLAB_BYTES / SIZE + 7;
  std::vector<PageVector> pages;
  for (size_t i = 0; i < count; ++i) pages.emplace_back(SIZE, static_cast<uint8_t>(i * 7 + 1));
  // Free every third one and fill the gaps again with other bytes.
  for (size_t i = 0; i < count; i += 3) pages[i] = PageVector();
  for (size_t i = 0; i < count; i += 3) pages[i] = PageVector(SIZE, static_cast<uint8_t>(i * 7 + 2));
  EXPECT_GE(page_memory::usage(SIZE).slabs, 4u);
  for (size_t i = 0; i < count; ++i) {
    const auto want = static_cast<uint8_t>(i * 7 + (i % 3 == 0 ? 2 : 1));
    ASSERT_EQ(pages[i].front(), want) << i;
    ASSERT_EQ(pages[i].back(), want) << i;
  }
}

TEST(PageMemory, AClassWithNoLiveBufferKeepsOnlyItsReserve) {
  constexpr size_t SIZE = 32768;
  const size_t per_slab = page_memory::SLAB_BYTES / SIZE;
  ASSERT_EQ(page_memory::usage(SIZE).live, 0u);
  std::vector<PageVector> pages;
  for (size_t i = 0; i < (page_memory::KEEP_SLABS + 4) * per_slab; ++i) pages.emplace_back(SIZE, uint8_t{1});
  EXPECT_EQ(page_memory::usage(SIZE).slabs, page_memory::KEEP_SLABS + 4);
  pages.resize(1);
  EXPECT_EQ(page_memory::usage(SIZE).slabs, page_memory::KEEP_SLABS + 4);  // one buffer still lives
  pages.clear();
  EXPECT_EQ(page_memory::usage(SIZE).live, 0u);
  EXPECT_EQ(page_memory::usage(SIZE).slabs, page_memory::KEEP_SLABS);
  // The kept slabs serve new buffers again from their start.
  PageVector again(SIZE, uint8_t{3});
  EXPECT_EQ(page_memory::usage(SIZE).slabs, page_memory::KEEP_SLABS);
  EXPECT_EQ(again.back(), 3);
}

// A class that keeps growing maps slabs ahead of its bump (faulted in meanwhile on another thread): the buffers
// carved from them keep their bytes, the slabs count as used only once reached, and an emptied class gives the
// ones it never reached back with the rest beyond its reserve.
TEST(PageMemory, AGrowingClassMapsSlabsAheadThatServeLaterBuffers) {
  constexpr size_t SIZE = 16384;
  const size_t per_slab = page_memory::SLAB_BYTES / SIZE;
  ASSERT_EQ(page_memory::usage(SIZE).live, 0u);
  const size_t reserve = page_memory::usage(SIZE).slabs;  // kept by an earlier test, if any
  ASSERT_EQ(page_memory::usage(SIZE).ahead, 0u);
  std::vector<PageVector> pages;
  // Past the reserve and into the next slab after it: by then slabs are mapped ahead.
  for (size_t i = 0; i < (reserve + 1) * per_slab + 1; ++i) pages.emplace_back(SIZE, static_cast<uint8_t>(i));
  const auto grown = page_memory::usage(SIZE);
  EXPECT_EQ(grown.slabs, reserve + 2);
  EXPECT_GT(grown.ahead, 0u);
  // Through every slab mapped ahead and past them: the count of used slabs follows the bump exactly.
  const size_t slabs = std::max(reserve, page_memory::KEEP_SLABS) + 3;
  while (pages.size() < slabs * per_slab) pages.emplace_back(SIZE, static_cast<uint8_t>(pages.size()));
  EXPECT_EQ(page_memory::usage(SIZE).slabs, slabs);
  for (size_t i = 0; i < pages.size(); ++i) {
    ASSERT_EQ(pages[i].front(), static_cast<uint8_t>(i)) << i;
    ASSERT_EQ(pages[i].back(), static_cast<uint8_t>(i)) << i;
  }
  std::vector<uint8_t*> starts;
  for (auto& p : pages) starts.push_back(p.data());
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(std::adjacent_find(starts.begin(), starts.end()), starts.end());
  pages.clear();
  const auto emptied = page_memory::usage(SIZE);
  EXPECT_EQ(emptied.live, 0u);
  EXPECT_EQ(emptied.slabs, page_memory::KEEP_SLABS);
  EXPECT_EQ(emptied.ahead, 0u);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
