// For fuzz targets only: replaces the global operator new so that any single allocation above a cap aborts while
// the cap is armed. Decoders of a stranger's bytes must never let a count in the input size an allocation. Include
// it in exactly one translation unit of a program, and arm it for the target's body only:
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     const pemu_base::testing::AllocationCapArmed cap;
//     ...
//
// The replacement serves the whole process, the fuzzing engine included (libFuzzer's driver takes megabytes
// before the first input), so the cap is off outside the target's call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace pemu_base::testing {
// Fuzz inputs are a few KiB at most; anything this large was sized by a decoded count.
inline constexpr std::size_t kAllocationCap = std::size_t{1} << 20;
inline constinit std::atomic<bool> allocation_cap_armed{false};

// Arms the cap for its lifetime.
class AllocationCapArmed {
 public:
  AllocationCapArmed() { allocation_cap_armed.store(true, std::memory_order_relaxed); }
  ~AllocationCapArmed() { allocation_cap_armed.store(false, std::memory_order_relaxed); }
  AllocationCapArmed(const AllocationCapArmed&) = delete;
  AllocationCapArmed& operator=(const AllocationCapArmed&) = delete;
};

inline void* capped_alloc(std::size_t n, std::size_t align = 0) {
  if (n > kAllocationCap && allocation_cap_armed.load(std::memory_order_relaxed)) std::abort();
  if (n == 0) n = 1;
  if (align > alignof(std::max_align_t)) return std::aligned_alloc(align, (n + align - 1) / align * align);
  return std::malloc(n);
}
inline void* capped_alloc_or_throw(std::size_t n, std::size_t align = 0) {
  if (void* p = capped_alloc(n, align)) return p;
  throw std::bad_alloc();
}
}  // namespace pemu_base::testing

// Every replaceable form, so that each allocation and its release meet in malloc and free.
void* operator new(std::size_t n) { return pemu_base::testing::capped_alloc_or_throw(n); }
void* operator new[](std::size_t n) { return pemu_base::testing::capped_alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return pemu_base::testing::capped_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return pemu_base::testing::capped_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return pemu_base::testing::capped_alloc_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return pemu_base::testing::capped_alloc_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return pemu_base::testing::capped_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return pemu_base::testing::capped_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
