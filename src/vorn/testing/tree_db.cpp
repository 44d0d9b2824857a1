// The tree-test database on the real page store, and the fault-injecting page allocator.
#include "vorn/testing/tree_db.hpp"

#include "vorn/testing/fault_backend.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store::testing {

// Puts tree tests on a real page store and makes one chosen page call fail. An armed call is
// refused in the adapter before it reaches the inner allocator, so the store does no work for it.
// The constructor opens the store, takes the baseline page count and calls begin, which builds the
// adapter, context and freed list of one transaction. A successful commit and a rollback both end
// in begin, so what a test got from faults(), ctx() or freed() before then belongs to the ended
// transaction.
void FaultingPageAllocator::fail_at(PageOp op, std::optional<uint64_t> index) {
  const size_t i = static_cast<size_t>(op);
  counts_[i] = 0;
  fail_at_[i] = index;
  injected_ = false;
}

bool FaultingPageAllocator::should_fail(PageOp op) {
  const size_t i = static_cast<size_t>(op);
  const uint64_t call = counts_[i]++;
  // The index is compared with the count before this call: with index 2 the first two calls pass,
  // the third fails, and the fourth passes again because the count has moved on.
  if (fail_at_[i] && *fail_at_[i] == call) {
    injected_ = true;
    return true;
  }
  return false;
}

namespace {
StorageError injected_error() { return StorageError::io(IoError::make(IoErrorKind::Other, "injected fault")); }
}  // namespace

std::expected<PageMut, StorageError> FaultingPageAllocator::allocate(uint64_t size, PageTracker& tracker) {
  if (should_fail(PageOp::Allocate)) return std::unexpected(injected_error());
  return inner_.allocate(size, tracker);
}

std::expected<PageImpl, StorageError> FaultingPageAllocator::get_page(PageNumber number, ReadHint hint) {
  if (should_fail(PageOp::GetPage)) return std::unexpected(injected_error());
  return inner_.get_page(number, hint);
}

std::expected<PageImpl, StorageError> FaultingPageAllocator::get_recorded_page(const RecordedPage& page) {
  if (should_fail(PageOp::GetPage)) return std::unexpected(injected_error());
  return inner_.get_recorded_page(page);
}

std::expected<PageImpl, StorageError> FaultingPageAllocator::get_page_for_change(const RecordedPage& page,
                                                                                 bool& is_uncommitted) {
  if (should_fail(PageOp::GetPage)) return std::unexpected(injected_error());
  return inner_.get_page_for_change(page, is_uncommitted);
}

std::expected<PageMut, StorageError> FaultingPageAllocator::get_page_mut(PageNumber number) {
  if (should_fail(PageOp::GetPageMut)) return std::unexpected(injected_error());
  return inner_.get_page_mut(number);
}

TreeDb::TreeDb(uint32_t page_size, uint64_t region_size)
    : page_size_(page_size), disk_(std::make_shared<page_store::InMemoryBackend>()) {
  auto opened = page_store::TransactionalMemory::open(std::make_unique<vorn::testing::FaultyBackend>(disk_), true,
                                                      page_size, region_size, uint64_t{1} << 26);
  if (!opened) fatal("test database did not open");
  mem_ = *opened;
  mem_->load_empty_allocator_state();
  if (!mem_->begin_writable()) fatal("test database is not writable");
  pages_ = std::make_shared<page_store::PageAllocator>(mem_, page_store::AllocationPolicy::Normal);
  baseline_ = 0;
  // baseline_ is still 0 in this call, so the result is the raw count of pages the fresh store
  // holds by itself; later calls subtract it.
  baseline_ = allocated_base_pages();
  begin();
}

// pages_ lives on from one transaction to the next, while the adapter is new: its counts start at
// 0 and a fault armed earlier is gone.
void TreeDb::begin() {
  faults_ = std::make_shared<FaultingPageAllocator>(pages_);
  ctx_ = std::make_shared<WriteContext>(faults_, mem_);
  freed_ = std::make_shared<FreedPageList>();
}

std::expected<void, CommitError> TreeDb::commit(std::optional<BtreeHeader> root) {
  // A refusal returns before begin, so the same transaction stays current and the caller still has
  // to roll it back.
  if (auto ok = ctx_->ensure_committable(); !ok) return ok;
  if (auto r = mem_->commit(root, std::nullopt, next_id_, true, page_store::ShrinkPolicy::Never); !r)
    return std::unexpected(CommitError(r.error()));
  next_id_ = next_id_.next();
  // The result is dropped on purpose: the call empties the allocator's record, so that a later
  // rollback does not take back pages the committed tree uses.
  pages_->take_allocated_since_commit();
  PageTracker none;
  none.disable();
  {
    std::lock_guard g(freed_->mutex);
    // Queued pages are freed only after the commit succeeded, since until then the last committed
    // root may still name them.
    for (const PageNumber& p : freed_->pages) pages_->free(p, none);
    freed_->pages.clear();
  }
  begin();
  return {};
}

void TreeDb::rollback() {
  pages_->rollback_all();
  begin();
}

uint64_t TreeDb::allocated_base_pages() const {
  auto alloc = mem_->allocators_copy();
  if (!alloc) fatal("allocator state not loaded");
  uint64_t used = 0;
  for (const auto& region : alloc->region_allocators) used += region.len() - region.count_free_pages();
  return used - baseline_;
}

}  // namespace vorn::tree_store::testing
