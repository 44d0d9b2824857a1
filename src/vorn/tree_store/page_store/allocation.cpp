// Transactional memory: page allocation, file growth, freeing, rebuilding marks and growth rollback.
#include <algorithm>
#include <bit>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "vorn/tree_store/page_store/fatal.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn::tree_store::page_store {

// Both policies place a run at the lowest address the free sets allow. Best fit by order (taking the first
// block of the smallest free order) would fill the small blocks that a growth leaves at the end of the file
// first; low placement keeps free space gathered at the end, where the commit's trim gives it back, and reuses
// the pages that earlier commits freed before it touches space the file only just gained.
std::optional<PageNumber> TransactionalMemory::allocate_helper_retry(InMemoryState& state, uint8_t order,
                                                                     bool /*lowest*/) {
  // The region tracker is a hint that may offer a region without a fitting block. The loop ends
  // because each pass returns or marks one more region full for this order, so the same region is
  // not offered again until something is freed or the file grows.
  Allocators& alloc = state.allocators_mut();
  if (order > MAX_PAGE_ORDER) fatal("allocation order out of range");
  for (;;) {
    auto region = alloc.region_tracker.find_free(order);
    if (!region) return std::nullopt;
    if (*region >= alloc.region_allocators.size()) fatal("region tracker offered a region that does not exist");
    BuddyAllocator& a = alloc.region_allocators[*region];
    auto block = a.alloc_lowest(order);
    if (block) return PageNumber{*region, *block, order};
    alloc.region_tracker.mark_full(order, *region);
  }
}

// Returns the total usable bytes to ask of DatabaseLayout::calculate, not the increase. While
// there is no full region the file grows in steps; once there is one, it grows to whole regions.
uint64_t grown_usable_bytes(const DatabaseHeader& h, uint8_t order) {
  const uint64_t p = h.page_size, m = h.region_max_data_pages, f = h.full_region_count,
                 t = h.trailing_region_data_pages;
  const uint64_t asked = p << order;
  if (f == 0) {
    // Doubling keeps the number of growths (each a resize and a sync) small while the file is small; past that
    // an eighth at a time bounds the unused space a growth leaves at the end to an eighth of the file.
    const uint64_t current = t * p;
    const uint64_t step = current < GROWTH_DOUBLING_LIMIT ? current : std::max(current / 8, GROWTH_DOUBLING_LIMIT / 8);
    // Twice the request is added because a run of 2^order pages must start at a multiple of its
    // own length. With 5 pages present and 4 asked for, adding 4 would give pages 5 to 8 and no
    // aligned run, while adding 8 gives pages 5 to 12, which contain 8 to 11.
    return current + std::max(step, 2 * asked);
  }
  // Fills up the partial region, and adds another full one when the room left in it may not hold
  // an aligned run. With m = 64, f = 2 and a request of 2 pages, t = 50 leaves 14 pages, more than
  // 4, and gives 3 regions; t = 60 leaves 4 pages and gives 4 regions.
  if (t > 0) return m * p * (f + 1 + (2 * asked >= (m - t) * p ? 1 : 0));
  return m * p * (f + 1);
}

// A run cannot cross regions, so the limit is the largest block order of a full region. For 64
// data pages that is order 6: 64 pages of 512 bytes, or 32768 bytes.
uint64_t TransactionalMemory::max_allocation_bytes() const {
  return uint64_t{page_size_} << BuddyAllocator::max_order_for(region_max_data_pages_);
}

Result<PageMut> TransactionalMemory::allocate_helper(uint64_t size, bool lowest) {
  // Callers check sizes before they touch a page; this keeps a request no region can serve from growing the file.
  if (size > max_allocation_bytes()) return std::unexpected(StorageError::value_too_large(size, max_allocation_bytes()));
  // Rounds up to whole pages, then to a power of two, as blocks come in no other size. At 512
  // bytes a page, 1300 bytes need 3 pages, become 4 and give order 2; a size of 0 still takes one
  // page.
  uint64_t pages = std::max<uint64_t>(1, (size + page_size_ - 1) / page_size_);
  pages = std::bit_ceil(pages);
  const uint8_t order = static_cast<uint8_t>(std::countr_zero(pages));

  // Held to the end of the function, so the search, a growth and the second search are one step to
  // other threads, and none of them can take the space that this call has just added.
  std::lock_guard s(state_mutex_);
  auto page = allocate_helper_retry(state_, order, lowest);
  if (!page) {
    const DatabaseHeader& h = state_.header;
    const uint64_t desired = grown_usable_bytes(h, order);
    const DatabaseLayout current = h.layout();
    const DatabaseLayout grown = DatabaseLayout::calculate(desired, h.region_max_data_pages, h.region_header_pages,
                                                           h.page_size);
    if (current.num_regions() == 0 || grown.len() < current.len()) fatal("file growth would shrink the file");
    // The file is resized and synced before the allocators and the header learn of the new layout.
    // If either call fails, both still describe the old layout and no page beyond it can be handed
    // out.
    if (auto r = storage_->resize(grown.len()); !r) return std::unexpected(r.error());
    if (auto r = storage_->file().sync_data(); !r) return std::unexpected(r.error());
    state_.allocators_mut().resize_to(grown);
    state_.header.set_layout(grown);
    publish_layout();
    page = allocate_helper_retry(state_, order, lowest);
    if (!page) fatal("no room for an allocation after growing the file");
  }
  auto [offset, len] = address_range(*page);
  auto buffer = storage_->write(offset, static_cast<size_t>(len), true);
  if (!buffer) {
    // The page stays unusable to this transaction; give it back so the allocators match the file.
    Allocators& alloc = state_.allocators_mut();
    // Freeing can join the block with free neighbours, so the tracker is told the order of the
    // merged block. Passing the page's own order would leave the region marked full for the larger
    // orders it can serve again.
    const uint8_t merged = alloc.region_allocators[page->region].free_inner(page->page_index, page->page_order);
    alloc.region_tracker.mark_free(merged, page->region);
    return std::unexpected(buffer.error());
  }
  return PageMut(*page, std::move(*buffer));
}

Result<PageMut> TransactionalMemory::open_page_mut(PageNumber page) {
  // The order is checked before address_range uses it, because a page number read from a damaged
  // file can carry any order.
  if (page.page_order > MAX_PAGE_ORDER)
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page {} has order greater than the maximum of {}", page.to_string(), MAX_PAGE_ORDER)));
  auto [offset, len] = address_range(page);
  auto buffer = storage_->write(offset, static_cast<size_t>(len), false);
  if (!buffer) return std::unexpected(buffer.error());
  return PageMut(page, std::move(*buffer));
}

// The caller must own an allocated page: a region outside the allocators ends in a fatal error
// here, not in a returned one. check_freeable is the test that reports such a page as corruption.
void TransactionalMemory::free_helper(PageNumber page, PageTracker& tracker) {
  tracker.remove(page);
  std::lock_guard s(state_mutex_);
  Allocators& alloc = state_.allocators_mut();
  if (page.region >= alloc.region_allocators.size()) fatal("freed page lies in no region");
  const uint8_t merged = alloc.region_allocators[page.region].free_inner(page.page_index, page.page_order);
  alloc.region_tracker.mark_free(merged, page.region);
  auto [offset, len] = address_range(page);
  // The cached bytes and the pending write are dropped while the state mutex is still held.
  // allocate_helper needs the same mutex, so the page cannot be handed out again with a new buffer
  // that these calls would then discard.
  storage_->invalidate_cache(offset, static_cast<size_t>(len));
  storage_->cancel_pending_write(offset, static_cast<size_t>(len));
}

void TransactionalMemory::demote_cached(PageNumber page) {
  if (page.page_order > MAX_PAGE_ORDER) return;
  storage_->demote_cached(address_range(page).first);
}

bool TransactionalMemory::free_if_unpersisted(PageNumber page, PageTracker& tracker) {
  bool claimed;
  {
    // This lock ends before free_helper takes the state mutex, so the two are not held together
    // here. A false result means that the page was not claimed and is still allocated, and the
    // caller has to free it some other way.
    std::lock_guard u(unpersisted_mutex_);
    claimed = unpersisted_.claim(page);
  }
  if (claimed) free_helper(page, tracker);
  return claimed;
}

// Used to put marks back page by page after reset_allocator_state. Bad page numbers come back as
// corruption errors, since they may stem from a damaged file. The region tracker is not updated,
// which is harmless: allocate_helper_retry marks a region full when it finds no block there.
Result<void> TransactionalMemory::mark_page_allocated(PageNumber page) {
  if (page.page_order > MAX_PAGE_ORDER)
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page {} has order greater than the maximum of {}", page.to_string(), MAX_PAGE_ORDER)));
  std::lock_guard s(state_mutex_);
  const DatabaseLayout layout = state_.header.layout();
  if (page.region >= layout.num_regions())
    return std::unexpected(StorageError::corrupted(fmt::format("Page {} is in region {}, but the database has {} region(s)",
                                                              page.to_string(), page.region, layout.num_regions())));
  const uint32_t pages = layout.region_layout(page.region).num_pages;
  // The index counts blocks of the page's own order, so index 3 at order 2 ends at page (3 + 1) <<
  // 2 = 16 and needs a region of at least 16 pages. The sum is done in 64 bits because it could
  // wrap in 32.
  if (pages < (uint64_t{page.page_index} + 1) << page.page_order)
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page {} extends past the end of its region, which has {} pages", page.to_string(), pages)));
  if (!state_.allocators_mut().region_allocators[page.region].record_alloc_inner(page.page_index, page.page_order))
    return std::unexpected(
        StorageError::corrupted(fmt::format("Page {} overlaps a page that is already allocated", page.to_string())));
  return {};
}

Result<void> TransactionalMemory::rollback_growth(const DatabaseLayout& previous) {
  std::lock_guard s(state_mutex_);
  if (state_.header.region_max_data_pages == 0) fatal("header without region data pages");
  const DatabaseLayout current = state_.header.layout();
  if (current.num_regions() == 0) fatal("layout without regions");
  // Acts only if the file has grown past the earlier layout; otherwise it succeeds and changes
  // nothing. The file is cut first, so a failed resize leaves the allocators and the header as
  // they were.
  if (previous.len() < current.len()) {
    if (auto r = storage_->resize(previous.len()); !r) return r;
    state_.allocators_mut().resize_to(previous);
    state_.header.set_layout(previous);
    publish_layout();
  }
  return {};
}

void TransactionalMemory::reset_allocator_state() {
  std::lock_guard s(state_mutex_);
  // Whatever was held before, even Invalidated, is replaced by allocators with all pages free.
  // Pages in use must be marked again before anything is allocated, or they would be handed out a
  // second time.
  state_.allocators = Allocators::create(state_.header.layout());
}

void TransactionalMemory::load_empty_allocator_state() {
  // Called before the lock below because it takes the state mutex itself.
  reset_allocator_state();
  std::lock_guard s(state_mutex_);
  state_.header.recovery_required = false;
}

void TransactionalMemory::invalidate_allocator_state() {
  std::lock_guard s(state_mutex_);
  // From here on check_freeable, and clear_unused_pages with it, report corruption until a state
  // is created or installed again.
  state_.allocators = Invalidated{};
}

bool TransactionalMemory::allocator_state_invalidated() const {
  std::lock_guard s(state_mutex_);
  return std::holds_alternative<Invalidated>(state_.allocators);
}

bool TransactionalMemory::allocator_state_loaded() const {
  std::lock_guard s(state_mutex_);
  return std::holds_alternative<Allocators>(state_.allocators);
}

std::optional<Allocators> TransactionalMemory::allocators_copy() const {
  std::lock_guard s(state_mutex_);
  if (auto* a = std::get_if<Allocators>(&state_.allocators)) return *a;
  return std::nullopt;
}

void TransactionalMemory::install_allocator_state(Allocators allocators) {
  std::lock_guard s(state_mutex_);
  // The given state may have been made for a file of another length, so it is fitted to the
  // header's layout before it replaces the current one.
  allocators.resize_to(state_.header.layout());
  state_.allocators = std::move(allocators);
  state_.header.recovery_required = false;
}

Result<void> TransactionalMemory::clear_unused_pages(std::span<const PageNumber> released) {
  // All released pages are checked before the first write, so a bad one leaves the file untouched.
  // They must still be allocated; the scan for free pages below therefore misses them, and they
  // are added as runs of their own.
  for (const PageNumber& page : released)
    if (auto ok = check_freeable(page); !ok) return ok;
  struct Run {
    uint64_t offset;
    uint64_t pages;
  };
  std::vector<Run> runs;
  for (const PageNumber& page : released)
    runs.push_back({address_range(page).first, uint64_t{1} << page.page_order});
  {
    // Covers the scan but not the writes. A page allocated after the scan would still be zeroed,
    // so the caller must keep allocations out until this returns.
    std::lock_guard s(state_mutex_);
    const auto* alloc = std::get_if<Allocators>(&state_.allocators);
    if (!alloc) return std::unexpected(StorageError::corrupted("Allocator state is not loaded"));
    for (uint32_t r = 0; r < alloc->region_allocators.size(); ++r) {
      const BuddyAllocator& region = alloc->region_allocators[r];
      const std::vector<uint64_t> words = region.free_page_words();
      std::optional<uint32_t> start;
      // Goes one step past the last page so that a run reaching the end of the region is closed
      // too. With 5 pages of which 3 and 4 are free, p = 5 counts as not free and records 2 pages
      // from page 3.
      for (uint32_t p = 0; p <= region.len(); ++p) {
        const bool free = p < region.len() && ((words[p / 64] >> (p % 64)) & 1) != 0;
        if (free && !start) start = p;
        if (!free && start) {
          runs.push_back({address_range(PageNumber{r, *start, 0}).first, uint64_t{p - *start}});
          start.reset();
        }
      }
    }
  }
  // Written in calls of at most 64 KiB, as the file backend writes pages.
  constexpr uint64_t CHUNK = uint64_t{1} << 16;
  const std::vector<uint8_t> zeros(CHUNK, 0);
  for (const Run& run : runs) {
    const uint64_t bytes = run.pages * page_size_;
    for (uint64_t done = 0; done < bytes; done += CHUNK) {
      // The last piece may be shorter: 200 pages of 512 bytes are 102400 bytes, written as 65536
      // and then 36864.
      const uint64_t n = std::min(CHUNK, bytes - done);
      if (auto w = storage_->file().write(run.offset + done, std::span(zeros).first(n)); !w) return w;
    }
    // The zeros went straight to the file, so cached copies of these pages would still show the
    // old contents.
    for (uint64_t p = 0; p < run.pages; ++p) storage_->invalidate_cache(run.offset + p * page_size_, page_size_);
  }
  return storage_->file().sync_data();
}

Result<void> TransactionalMemory::check_freeable(PageNumber page) const {
  std::lock_guard s(state_mutex_);
  const auto* alloc = std::get_if<Allocators>(&state_.allocators);
  if (!alloc) return std::unexpected(StorageError::corrupted("Allocator state is not loaded"));
  if (page.page_order > MAX_PAGE_ORDER || page.region >= alloc->region_allocators.size())
    return std::unexpected(StorageError::corrupted("Freed page " + page.to_string() + " lies outside the file"));
  const BuddyAllocator& region = alloc->region_allocators[page.region];
  // Index 3 at order 2 covers pages 12 to 15, and end is 16. The loop below looks at each page of
  // the run, since a run that is only partly allocated must be refused as well.
  const uint64_t first = uint64_t{page.page_index} << page.page_order;
  const uint64_t end = first + (uint64_t{1} << page.page_order);
  if (end > region.len())
    return std::unexpected(StorageError::corrupted("Freed page " + page.to_string() + " lies outside the file"));
  for (uint64_t p = first; p < end; ++p)
    if (region.is_page_free(static_cast<uint32_t>(p)))
      return std::unexpected(StorageError::corrupted("Freed page " + page.to_string() + " is not allocated"));
  return {};
}

}  // namespace vorn::tree_store::page_store
