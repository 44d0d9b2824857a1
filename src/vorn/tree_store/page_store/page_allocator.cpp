// The write transaction's page allocator and its sharded set of uncommitted pages.
#include "vorn/tree_store/page_store/page_allocator.hpp"

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store::page_store {

bool UncommittedPages::insert(PageNumber page) {
  Shard& s = shards_[shard_of(page)];
  std::lock_guard g(s.mutex);
  return s.pages.insert(page);
}

bool UncommittedPages::remove(PageNumber page) {
  Shard& s = shards_[shard_of(page)];
  std::lock_guard g(s.mutex);
  return s.pages.erase(page) == 1;
}

bool UncommittedPages::contains(PageNumber page) const {
  const Shard& s = shards_[shard_of(page)];
  std::lock_guard g(s.mutex);
  return s.pages.contains(page);
}

PageSet UncommittedPages::take_all() {
  PageSet out;
  for (Shard& s : shards_) {
    FlatPageSet taken;
    {
      std::lock_guard g(s.mutex);
      taken = std::exchange(s.pages, {});
    }
    taken.for_each([&](PageNumber p) { out.insert(p); });
  }
  return out;
}

void UncommittedPages::clear() {
  for (Shard& s : shards_) {
    std::lock_guard g(s.mutex);
    s.pages.clear();
  }
}

Result<PageMut> PageAllocator::allocate(uint64_t size, PageTracker& tracker) {
  auto page = mem_->allocate_helper(size, policy_ == AllocationPolicy::LowestFirst);
  if (!page) return page;
  // A page this transaction already holds was freed behind its back (a damaged free-page record): the write
  // fails, and the commit with it, rather than two trees sharing the page. The allocator state is dropped by the
  // failed commit and rebuilt at the next open.
  if (!uncommitted_->insert(page->get_page_number()))
    return std::unexpected(StorageError::corrupted("Page " + page->get_page_number().to_string() +
                                                   " was handed out while this transaction still holds it"));
  tracker.insert(page->get_page_number());
  return page;
}

void PageAllocator::free(PageNumber page, PageTracker& tracker) {
  uncommitted_->remove(page);
  mem_->free_helper(page, tracker);
}

bool PageAllocator::free_if_uncommitted(PageNumber page, PageTracker& tracker) {
  if (!uncommitted_->remove(page)) return false;
  mem_->free_helper(page, tracker);
  return true;
}

void PageAllocator::conditional_free(PageNumber page, std::vector<PageNumber>& freed_later, PageTracker& tracker) {
  if (uncommitted_->remove(page)) {
    mem_->free_helper(page, tracker);
  } else {
    free_later(page, freed_later);
  }
}

Result<PageImpl> PageAllocator::get_page_for_change(PageNumber page, bool& uncommitted, ReadCheck check) const {
  bool changing = false;
  auto found = mem_->get_page(page, ReadHint::MaybeDirty, check, &changing);
  if (!found) return found;
  // Only pages this transaction allocated (or took over) enter the write buffer between commits.
  uncommitted = changing || uncommitted_->contains(page);
#ifndef NDEBUG
  if (changing && !uncommitted_->contains(page)) fatal("a buffered page that the transaction did not allocate");
#endif
  return found;
}

void PageAllocator::free_later(PageNumber page, std::vector<PageNumber>& freed_later) {
  freed_later.push_back(page);
  mem_->demote_cached(page);
}

void PageAllocator::rollback_all() {
  PageTracker none;
  none.disable();
  for (const PageNumber& page : take_allocated_since_commit()) mem_->free_helper(page, none);
}

Result<void> PageAllocator::adopt_unpersisted(const PageSet& pages) {
  for (const PageNumber& page : pages) {
    if (!mem_->claim_unpersisted(page) || !uncommitted_->insert(page))
      return std::unexpected(
          StorageError::corrupted("Page " + page.to_string() + " of a non-durable commit cannot be taken over"));
  }
  return {};
}

}  // namespace vorn::tree_store::page_store
