// Prefetching a page's bytes ahead of a search and edit, so that their cache misses overlap instead of queueing
// behind the binary search's dependent loads.
#pragma once

#include <cstddef>
#include <span>

namespace vorn::tree_store {

// At most the first `limit` bytes: a large page holds one big value, which is not searched.
inline void prefetch_page(std::span<const uint8_t> page, size_t limit = 4096) {
  constexpr size_t LINE = 64;
  const uint8_t* p = page.data();
  const size_t end = page.size() < limit ? page.size() : limit;
  for (size_t at = 0; at < end; at += LINE) __builtin_prefetch(p + at, 0, 3);
}

}  // namespace vorn::tree_store
