// For fuzz targets only: replaces the global operator new and delete so that, while a HeapPeakWatch lives, the
// bytes held through them are counted and their peak kept. A target checks that what it held for one input stays
// within a small multiple of the input's size. Include it in exactly one translation unit of a program.
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     base::testing::HeapPeakWatch watch;
//     ...
//     if (watch.peak() > 64 * size + 65536) std::abort();
//
// Blocks are counted by their usable size; blocks freed during the watch that were allocated before it lower the
// count, so the peak may read low by what the target frees of older memory (a target frees none of it).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace base::testing {

namespace heap_peak_detail {
inline constinit std::atomic<bool> armed{false};
inline constinit std::atomic<std::int64_t> live{0};
inline constinit std::atomic<std::int64_t> peak{0};

inline void* allocate(std::size_t n, std::size_t align = 0) {
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n);
  if (p && armed.load(std::memory_order_relaxed)) {
    const auto now = live.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed) +
                     static_cast<std::int64_t>(::malloc_usable_size(p));
    auto old = peak.load(std::memory_order_relaxed);
    while (now > old && !peak.compare_exchange_weak(old, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}
inline void* allocate_or_throw(std::size_t n, std::size_t align = 0) {
  if (void* p = allocate(n, align)) return p;
  throw std::bad_alloc();
}
inline void release(void* p) {
  if (p && armed.load(std::memory_order_relaxed))
    live.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace heap_peak_detail

// Counts from zero while it lives. One watch at a time.
class HeapPeakWatch {
 public:
  HeapPeakWatch() {
    heap_peak_detail::live.store(0);
    heap_peak_detail::peak.store(0);
    heap_peak_detail::armed.store(true);
  }
  ~HeapPeakWatch() { heap_peak_detail::armed.store(false); }
  HeapPeakWatch(const HeapPeakWatch&) = delete;
  HeapPeakWatch& operator=(const HeapPeakWatch&) = delete;

  // The most bytes held at once since the watch began.
  std::size_t peak() const { return static_cast<std::size_t>(heap_peak_detail::peak.load()); }
};

}  // namespace base::testing

void* operator new(std::size_t n) { return base::testing::heap_peak_detail::allocate_or_throw(n); }
void* operator new[](std::size_t n) { return base::testing::heap_peak_detail::allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return base::testing::heap_peak_detail::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return base::testing::heap_peak_detail::allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return base::testing::heap_peak_detail::allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return base::testing::heap_peak_detail::allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return base::testing::heap_peak_detail::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return base::testing::heap_peak_detail::allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { base::testing::heap_peak_detail::release(p); }
void operator delete[](void* p) noexcept { base::testing::heap_peak_detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { base::testing::heap_peak_detail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { base::testing::heap_peak_detail::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { base::testing::heap_peak_detail::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { base::testing::heap_peak_detail::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { base::testing::heap_peak_detail::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { base::testing::heap_peak_detail::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { base::testing::heap_peak_detail::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  base::testing::heap_peak_detail::release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  base::testing::heap_peak_detail::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  base::testing::heap_peak_detail::release(p);
}
