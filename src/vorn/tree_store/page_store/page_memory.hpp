// Memory for page buffers: whole-page slots carved from large huge-page-advised slabs and reused once freed.
//
// Fresh anonymous memory is expensive to fault in one small page at a time, and a bulk load creates and drops
// page buffers by the hundred thousand. Buffers of a pooled size (a power of two from 512 bytes to 64 KiB) come
// from 2 MiB slabs advised for huge pages; a freed slot serves the next buffer of its size. A size class that
// has no live buffer left gives its slabs back, all but a small reserve. Other sizes go to operator new.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::tree_store::page_store {

namespace page_memory {

void* allocate(size_t bytes);
void deallocate(void* p, size_t bytes) noexcept;

// Slabs used and buffers live in the size class of `bytes`, and slabs mapped ahead of use that the bump has not
// reached yet; zeros for a size that is not pooled.
struct Usage {
  size_t slabs = 0;
  size_t live = 0;
  size_t ahead = 0;
};
Usage usage(size_t bytes);

// Slabs a size class keeps, already faulted in, when its last buffer is freed; a slab is 2 MiB.
inline constexpr size_t KEEP_SLABS = 16;
inline constexpr size_t SLAB_BYTES = size_t{2} << 20;

}  // namespace page_memory

template <class T>
struct PageBufferAllocator {
  using value_type = T;
  PageBufferAllocator() noexcept = default;
  template <class U>
  PageBufferAllocator(const PageBufferAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(page_memory::allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { page_memory::deallocate(p, n * sizeof(T)); }
  friend bool operator==(const PageBufferAllocator&, const PageBufferAllocator&) noexcept { return true; }
};

// The bytes of one page (of any order) as the page cache holds them.
using PageVector = std::vector<uint8_t, PageBufferAllocator<uint8_t>>;

// The same bytes, whichever memory holds them.
inline bool operator==(const PageVector& a, const std::vector<uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace vorn::tree_store::page_store
