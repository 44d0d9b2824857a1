// Huge-page advice for large buffers: faulting in a large fresh buffer one small page at a time can cost more
// than filling it.
#include "base/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace base {

void advise_huge_pages(void* data, size_t size) {
  constexpr size_t kSmallest = size_t{4} << 20;
  if (data == nullptr || size < kSmallest) return;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const auto page = static_cast<uintptr_t>(page_size);
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t start = (begin + page - 1) & ~(page - 1);
  const uintptr_t end = (begin + size) & ~(page - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

namespace {

// The whole pages inside [data, data + size), or an empty range.
std::pair<uintptr_t, uintptr_t> whole_pages(void* data, size_t size) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (data == nullptr || page_size <= 0) return {0, 0};
  const auto page = static_cast<uintptr_t>(page_size);
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t start = (begin + page - 1) & ~(page - 1);
  const uintptr_t end = (begin + size) & ~(page - 1);
  return end > start ? std::pair{start, end} : std::pair<uintptr_t, uintptr_t>{0, 0};
}

}  // namespace

void populate_in_background(std::shared_ptr<const void> keep, void* data, size_t size, unsigned threads) {
  constexpr size_t kSmallest = size_t{4} << 20;
  constexpr uintptr_t kSlice = uintptr_t{2} << 20;  // slices are whole multiples of a huge page's size
  if (size < kSmallest || threads == 0) return;
  const auto [start, end] = whole_pages(data, size);
  if (end <= start) return;
  // One slice per thread, the last one taking the rest.
  const uintptr_t span = end - start;
  const uintptr_t per = std::max<uintptr_t>(kSlice, (span / threads + kSlice - 1) & ~(kSlice - 1));
  for (uintptr_t lo = start; lo < end; lo += per) {
    const uintptr_t hi = std::min(end, lo + per);
    try {
      std::thread([keep, lo, hi] {
        // Advice only: a kernel without MADV_POPULATE_WRITE leaves the faults to the first writes.
        (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
      }).detach();
    } catch (...) {
      return;  // no thread to spare: the writes fault the pages in themselves
    }
  }
}

}  // namespace base
