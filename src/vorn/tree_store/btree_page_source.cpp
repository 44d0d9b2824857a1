// In-memory page allocator for the B-tree layer: pages live in a private write-buffer stripe.
#include "vorn/tree_store/btree_page_source.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vorn/tree_store/btree_page.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn::tree_store {

// Supplies the B-tree layer with pages, either from memory or by forwarding to the write
// transaction's allocator. In the memory version, pages_ records which numbers exist and whether
// they are uncommitted, while the stripe's cache holds their bytes. A null cache entry means that
// a writable handle has the bytes, and reading, changing or freeing the page is then fatal. Once
// commit_all has run, existing pages can still be read but no longer changed or freed at once.
std::optional<uint8_t> order_for_size(uint64_t size, uint64_t page_size) {
  // Rounds up to whole pages, and the loop below rounds up to a power of two: 10000 bytes in
  // 4096-byte pages need 3 pages, so order 2, which holds 4.
  uint64_t pages = size == 0 ? 1 : (size + page_size - 1) / page_size;
  uint8_t order = 0;
  while ((uint64_t{1} << order) < pages) {
    if (++order > page_store::MAX_PAGE_ORDER) return std::nullopt;
  }
  return order;
}

MemoryPageAllocator::MemoryPageAllocator(uint32_t page_size)
    : page_size_(page_size), stripe_(std::make_shared<page_store::WriteStripe>()) {}

// Writable handles share ownership of the stripe, so it can outlive the allocator; it is marked
// closed and emptied under its lock.
MemoryPageAllocator::~MemoryPageAllocator() {
  std::lock_guard g(stripe_->lock);
  stripe_->closed = true;
  stripe_->cache.clear();
}

std::expected<PageMut, StorageError> MemoryPageAllocator::allocate(uint64_t size, PageTracker& tracker) {
  // The counter stays at 0 once used up, so later allocations keep failing until fail_after is
  // called again. A request refused below for its size also uses up one count.
  if (fail_after_) {
    if (*fail_after_ == 0)
      return std::unexpected(StorageError::io(IoError::make(IoErrorKind::Other, "allocation refused")));
    --*fail_after_;
  }
  auto order = order_for_size(size, page_size_);
  if (!order) return std::unexpected(StorageError::value_too_large(size, uint64_t{page_size_} << page_store::MAX_PAGE_ORDER));
  PageNumber number{0, next_index_++, *order};
  // Distinct indexes give distinct cache keys: index 3 maps to 3 << 32. Freeing a page does not
  // give its index back.
  uint64_t offset = uint64_t(number.page_index) << 32;
  auto bytes = std::make_shared<page_store::PageVector>(uint64_t(page_size_) << *order, 0);
  {
    std::lock_guard g(stripe_->lock);
    stripe_->cache.insert(offset, nullptr);  // checked out
  }
  pages_[number] = Slot{offset, true};
  ++allocations_;
  tracker.insert(number);
  return PageMut(number, page_store::WritablePage(stripe_, std::move(bytes), offset));
}

std::expected<PageImpl, StorageError> MemoryPageAllocator::get_page(PageNumber number, ReadHint) {
  auto it = pages_.find(number);
  // An unknown number is an ordinary error, since it may have been read from a damaged page; a
  // handle still out is a caller's mistake and is fatal.
  if (it == pages_.end())
    return std::unexpected(StorageError::corrupted(fmt::format("Page {} was never allocated", number.to_string())));
  std::lock_guard g(stripe_->lock);
  auto* entry = stripe_->cache.lookup(it->second.offset);
  if (!entry || !*entry) fatal("reading a page whose writable handle is still out");
  return PageImpl{number, *entry};
}

std::expected<PageMut, StorageError> MemoryPageAllocator::get_page_mut(PageNumber number) {
  auto it = pages_.find(number);
  if (it == pages_.end() || !it->second.uncommitted) fatal("get_page_mut of a page that is not uncommitted");
  std::lock_guard g(stripe_->lock);
  auto* entry = stripe_->cache.lookup(it->second.offset);
  if (!entry || !*entry) fatal("a page's writable handle is already out");
  // Leaves a null entry behind, which marks the page as checked out. The check above guarantees
  // that there are bytes to take.
  page_store::PageBytes bytes = std::move(*stripe_->cache.exchange(it->second.offset, nullptr));
  return PageMut(number, page_store::WritablePage(stripe_, std::move(bytes), it->second.offset));
}

// False for a number that was never allocated or is already freed, as well as for a committed
// page.
bool MemoryPageAllocator::uncommitted(PageNumber number) const {
  auto it = pages_.find(number);
  return it != pages_.end() && it->second.uncommitted;
}

void MemoryPageAllocator::free(PageNumber number, PageTracker& tracker) {
  auto it = pages_.find(number);
  if (it == pages_.end() || !it->second.uncommitted) fatal("freeing a page that is not uncommitted");
  {
    std::lock_guard g(stripe_->lock);
    auto* entry = stripe_->cache.lookup(it->second.offset);
    if (entry && !*entry) fatal("freeing a page whose writable handle is still out");
    stripe_->cache.remove(it->second.offset);
  }
  // Erased only now because the steps above still read the slot's offset through the iterator.
  pages_.erase(it);
  tracker.remove(number);
}

void MemoryPageAllocator::conditional_free(PageNumber number, std::vector<PageNumber>& freed_later,
                                           PageTracker& tracker) {
  if (uncommitted(number)) free(number, tracker);
  else freed_later.push_back(number);
}

void MemoryPageAllocator::commit_all() {
  for (auto& [_, slot] : pages_) slot.uncommitted = false;
}

}  // namespace vorn::tree_store

namespace vorn::tree_store {

std::expected<PageMut, StorageError> TransactionPageAllocator::allocate(uint64_t size, PageTracker& tracker) {
  return inner_->allocate(size, tracker);
}
std::expected<PageImpl, StorageError> TransactionPageAllocator::get_page(PageNumber number, ReadHint hint) {
  return inner_->get_page(number, hint);
}
std::expected<PageMut, StorageError> TransactionPageAllocator::get_page_mut(PageNumber number) {
  return inner_->get_page_mut(number);
}
uint32_t TransactionPageAllocator::get_page_size() const { return inner_->get_page_size(); }

// The namespace qualifier is needed: inside the class the plain name finds this member and hides
// the free function.
uint64_t BtreePageAllocator::max_node_bytes() const { return tree_store::max_node_bytes(get_page_size()); }

uint64_t TransactionPageAllocator::max_node_bytes() const {
  // Node sizes must respect both bounds: what a u32 offset and the maximum order permit, and what
  // the inner allocator can give in one allocation.
  return std::min(tree_store::max_node_bytes(get_page_size()), inner_->max_allocation_bytes());
}
bool TransactionPageAllocator::uncommitted(PageNumber number) const { return inner_->uncommitted(number); }
std::expected<PageImpl, StorageError> TransactionPageAllocator::get_recorded_page(const RecordedPage& page) {
  // A deferred checksum is only a marker with no hash to compare against, so such a page is
  // fetched without a check.
  if (page.checksum == DEFERRED_CHECKSUM) return inner_->get_page(page.number, ReadHint::MaybeDirty);
  return inner_->get_page(page.number, ReadHint::MaybeDirty, recorded_page_check(page));
}
// The inner allocator sets is_uncommitted in the same call, where the base class asks for it
// separately after the read. The check is chosen as in get_recorded_page.
std::expected<PageImpl, StorageError> TransactionPageAllocator::get_page_for_change(const RecordedPage& page,
                                                                                     bool& is_uncommitted) {
  if (page.checksum == DEFERRED_CHECKSUM) return inner_->get_page_for_change(page.number, is_uncommitted);
  return inner_->get_page_for_change(page.number, is_uncommitted, recorded_page_check(page));
}
void TransactionPageAllocator::free(PageNumber number, PageTracker& tracker) { inner_->free(number, tracker); }
void TransactionPageAllocator::conditional_free(PageNumber number, std::vector<PageNumber>& freed_later,
                                                PageTracker& tracker) {
  inner_->conditional_free(number, freed_later, tracker);
}
void TransactionPageAllocator::free_later(PageNumber number, std::vector<PageNumber>& freed_later) {
  inner_->free_later(number, freed_later);
}

}  // namespace vorn::tree_store
