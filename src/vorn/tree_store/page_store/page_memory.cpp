// Slab pool behind page buffers: per size class a free list of slots, then a bump pointer through the slabs.
#include "vorn/tree_store/page_store/page_memory.hpp"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>

#include "base/huge_pages.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define DC_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define DC_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define DC_POISON(p, n) ((void)(p), (void)(n))
#define DC_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vorn::tree_store::page_store::page_memory {

namespace {

constexpr size_t SLAB = SLAB_BYTES;
constexpr unsigned MIN_SHIFT = 9;
constexpr unsigned MAX_SHIFT = 16;
constexpr size_t CLASSES = MAX_SHIFT - MIN_SHIFT + 1;

struct FreeSlot {
  FreeSlot* next;
};

// Invariant: every slot of slabs[0, bump_slab) and of slabs[bump_slab] below `bump` is live or on `free`; the
// rest of the slabs is unused. The last `ahead` slabs were mapped ahead of need and the bump has not reached them.
struct SizeClass {
  std::mutex lock;
  std::vector<char*> slabs;
  FreeSlot* free = nullptr;
  size_t bump_slab = 0;
  char* bump = nullptr;
  char* bump_end = nullptr;
  size_t live = 0;
  size_t ahead = 0;
};

// Never destroyed: page buffers may be freed during static destruction.
std::array<SizeClass, CLASSES>& classes() {
  static auto* c = new std::array<SizeClass, CLASSES>;
  return *c;
}

int class_of(size_t bytes) {
  if (!std::has_single_bit(bytes)) return -1;
  const unsigned shift = static_cast<unsigned>(std::countr_zero(bytes));
  if (shift < MIN_SHIFT || shift > MAX_SHIFT) return -1;
  return static_cast<int>(shift - MIN_SHIFT);
}

// Under AddressSanitizer a slot that is not handed out is poisoned, so a use after free is still reported;
// only the free list's link in a slot's first bytes is touched by the pool while the slot is free.

// `count` fresh slabs side by side, aligned to a slab's size so that the kernel can back them with huge pages;
// null when the memory cannot be mapped. Each slab is unmapped on its own later.
char* map_slabs(size_t count) {
  void* raw = ::mmap(nullptr, (count + 1) * SLAB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (begin + SLAB - 1) & ~(uintptr_t{SLAB} - 1);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  if (const uintptr_t tail = begin + (count + 1) * SLAB - (aligned + count * SLAB); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + count * SLAB), tail);
  auto* slabs = reinterpret_cast<char*>(aligned);
  (void)::madvise(slabs, count * SLAB, MADV_HUGEPAGE);
  DC_POISON(slabs, count * SLAB);
  return slabs;
}

char* map_slab() {
  char* slab = map_slabs(1);
  if (slab == nullptr) throw std::bad_alloc();
  return slab;
}

// A class that keeps growing into fresh memory (a bulk load) would fault every huge page in on the allocating
// thread, zeroing it there; in a virtual machine that costs more than the load's own work. Once the class has
// grown past its first slab, slabs are mapped AHEAD_SLABS at a time before the bump needs them and faulted in on
// a background thread (no byte changes, so it may race with the first buffers carved from them).
constexpr size_t AHEAD_SLABS = 4;

// requires: c.lock is held; the bump has just entered slabs[bump_slab].
void map_ahead(SizeClass& c) {
  if (c.ahead > 0 && c.bump_slab >= c.slabs.size() - c.ahead) --c.ahead;  // entered a slab mapped ahead
  if (c.bump_slab == 0 || c.slabs.size() - 1 - c.bump_slab > AHEAD_SLABS / 2) return;
  char* more = map_slabs(AHEAD_SLABS);
  if (more == nullptr) return;  // the bump maps its own slab when it gets there
  try {
    c.slabs.reserve(c.slabs.size() + AHEAD_SLABS);
  } catch (...) {
    DC_UNPOISON(more, AHEAD_SLABS * SLAB);
    ::munmap(more, AHEAD_SLABS * SLAB);
    return;
  }
  for (size_t i = 0; i < AHEAD_SLABS; ++i) c.slabs.push_back(more + i * SLAB);
  c.ahead += AHEAD_SLABS;
  base::populate_in_background(nullptr, more, AHEAD_SLABS * SLAB, 1);
}

// requires: c.lock is held.
void* take_slot(SizeClass& c, size_t bytes) {
  if (FreeSlot* s = c.free) {
    DC_UNPOISON(s, sizeof(FreeSlot));
    c.free = s->next;
    DC_UNPOISON(s, bytes);
    return s;
  }
  if (c.bump == c.bump_end) {
    if (c.bump != nullptr) ++c.bump_slab;
    if (c.bump_slab == c.slabs.size()) c.slabs.push_back(map_slab());
    c.bump = c.slabs[c.bump_slab];
    c.bump_end = c.bump + SLAB;
    map_ahead(c);
  }
  void* p = c.bump;
  c.bump += bytes;
  DC_UNPOISON(p, bytes);
  return p;
}

// requires: c.lock is held and no slot is live.
void shrink(SizeClass& c) {
  while (c.slabs.size() > KEEP_SLABS) {
    DC_UNPOISON(c.slabs.back(), SLAB);
    ::munmap(c.slabs.back(), SLAB);
    c.slabs.pop_back();
  }
  c.free = nullptr;
  c.ahead = 0;  // whatever is kept is the reserve
  c.bump_slab = 0;
  c.bump = c.bump_end = nullptr;
}

}  // namespace

void* allocate(size_t bytes) {
  const int k = class_of(bytes);
  if (k < 0) return ::operator new(bytes);
  SizeClass& c = classes()[static_cast<size_t>(k)];
  std::lock_guard g(c.lock);
  void* p = take_slot(c, bytes);
  ++c.live;
  return p;
}

void deallocate(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  const int k = class_of(bytes);
  if (k < 0) {
    ::operator delete(p);
    return;
  }
  SizeClass& c = classes()[static_cast<size_t>(k)];
  std::lock_guard g(c.lock);
  auto* s = static_cast<FreeSlot*>(p);
  DC_POISON(s, bytes);
  DC_UNPOISON(s, sizeof(FreeSlot));
  s->next = c.free;
  c.free = s;
  DC_POISON(s, sizeof(FreeSlot));
  if (--c.live == 0) shrink(c);
}

Usage usage(size_t bytes) {
  const int k = class_of(bytes);
  if (k < 0) return {};
  SizeClass& c = classes()[static_cast<size_t>(k)];
  std::lock_guard g(c.lock);
  return Usage{c.slabs.size() - c.ahead, c.live, c.ahead};
}

}  // namespace vorn::tree_store::page_store::page_memory

#undef DC_POISON
#undef DC_UNPOISON
