// Watching freed memory for a marker: the program's allocation functions are replaced by ones that, while a
// watch is alive, look through every block for the marker just before it is freed. A hit is plaintext left
// behind in memory that nothing wiped.
//
// Include this header in exactly one source file of a test executable: it defines the replacement allocation
// functions for the whole program (a second inclusion fails to link). They sit on malloc and free, which the
// sanitizers intercept, so sanitizer builds keep their checks; the scan runs while the block is still live.
#pragma once

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>

namespace base::testing {

namespace freed_memory_detail {
inline std::atomic<const uint8_t*> marker{nullptr};
inline size_t marker_size = 0;
inline std::atomic<size_t> hits{0};

inline void scan(void* p) {
  const uint8_t* m = marker.load(std::memory_order_acquire);
  if (!m || !p) return;
  if (::memmem(p, ::malloc_usable_size(p), m, marker_size)) hits.fetch_add(1, std::memory_order_relaxed);
}

inline void* allocate(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

inline void* allocate_aligned(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

inline void release(void* p) {
  scan(p);
  std::free(p);
}
}  // namespace freed_memory_detail

// Counts the blocks freed while it lives that contain the marker. One watch at a time.
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::span<const uint8_t> marker) {
    freed_memory_detail::marker_size = marker.size();
    freed_memory_detail::hits.store(0);
    freed_memory_detail::marker.store(marker.data(), std::memory_order_release);
  }
  ~FreedMemoryWatch() { stop(); }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Ends the watch early; hits() keeps its count.
  void stop() { freed_memory_detail::marker.store(nullptr, std::memory_order_release); }
  size_t hits() const { return freed_memory_detail::hits.load(); }
};

}  // namespace base::testing

// The replacement allocation functions: every form, so that each block is freed by the function family that
// allocated it.
void* operator new(size_t n) { return base::testing::freed_memory_detail::allocate(n); }
void* operator new[](size_t n) { return base::testing::freed_memory_detail::allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new(size_t n, std::align_val_t a) { return base::testing::freed_memory_detail::allocate_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) {
  return base::testing::freed_memory_detail::allocate_aligned(n, a);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return base::testing::freed_memory_detail::allocate_aligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return base::testing::freed_memory_detail::allocate_aligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { base::testing::freed_memory_detail::release(p); }
void operator delete[](void* p) noexcept { base::testing::freed_memory_detail::release(p); }
void operator delete(void* p, size_t) noexcept { base::testing::freed_memory_detail::release(p); }
void operator delete[](void* p, size_t) noexcept { base::testing::freed_memory_detail::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { base::testing::freed_memory_detail::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { base::testing::freed_memory_detail::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { base::testing::freed_memory_detail::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { base::testing::freed_memory_detail::release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { base::testing::freed_memory_detail::release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { base::testing::freed_memory_detail::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  base::testing::freed_memory_detail::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  base::testing::freed_memory_detail::release(p);
}
