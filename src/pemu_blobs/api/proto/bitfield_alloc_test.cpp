// Bitfield's common shapes (nothing, one range, one open range, all chunks) are held without allocating: the
// updates of a blob arriving in order allocate nothing. Counted with a replaced global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pemu_blobs/api/proto/bitfield.hpp"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

namespace {
void* counted(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too, so that every allocation of the test executable pairs with the deletes above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace pemu::blobs::api::proto {
namespace {

TEST(BitfieldAllocation, InOrderArrivalAllocatesNothing) {
  const uint64_t size = 1000 * 16384 + 5;
  const uint64_t groups = 1001;
  Bitfield b;
  counting = true;
  for (uint64_t g = 0; g < groups; ++g) {
    Bitfield piece = Bitfield::make(ChunkRanges::range(ChunkNum(g * 16), ChunkNum(g * 16 + 16)), size);
    b.update(piece);
  }
  counting = false;
  EXPECT_TRUE(b.is_complete());
  EXPECT_EQ(allocations.load(), 0);
  // Four ranges need the heap.
  counting = true;
  ChunkRanges four = ChunkRanges::range(ChunkNum(1), ChunkNum(2)) | ChunkRanges::range(ChunkNum(4), ChunkNum(5));
  counting = false;
  EXPECT_GT(allocations.load(), 0);
  EXPECT_EQ(four.boundaries().size(), 4u);
}

}  // namespace
}  // namespace pemu::blobs::api::proto
