// Huge-page advice for large buffers: faulting in a large fresh buffer one small page at a time can cost more
// than filling it.
#include "base/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace base
