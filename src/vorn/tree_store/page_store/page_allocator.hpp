// The write transaction's only door to pages: allocation, reopening for writing, freeing, and the set of pages
// this transaction allocated and has not yet committed (which may be edited in place and freed at once).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "vorn/tree_store/page_store/flat_page_set.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn::tree_store::page_store {

// 64 shards; a page lives in shard page_index & 63. Each shard has its own cache line.
class UncommittedPages {
 public:
  static constexpr size_t SHARDS = 64;
  static size_t shard_of(PageNumber page) { return page.page_index & 63; }

  // False, and nothing changes, when the page is there already: the allocator handed out a page the
  // transaction holds, which only a damaged free-page record can cause.
  [[nodiscard]] bool insert(PageNumber page);
  bool remove(PageNumber page);
  bool contains(PageNumber page) const;
  // Empties every shard, one after another, and returns what they held.
  PageSet take_all();
  // Empties every shard.
  void clear();

 private:
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    FlatPageSet pages;  // guarded by mutex
  };
  std::array<Shard, SHARDS> shards_;
};

enum class AllocationPolicy : uint8_t { Normal = 0, LowestFirst = 1 };

class PageAllocator {
 public:
  PageAllocator(std::shared_ptr<TransactionalMemory> mem, AllocationPolicy policy)
      : mem_(std::move(mem)), uncommitted_(std::make_shared<UncommittedPages>()), policy_(policy) {}

  Result<PageMut> allocate(uint64_t size, PageTracker& tracker);
  // `check` runs on bytes read from the file only (TransactionalMemory::get_page).
  Result<PageImpl> get_page(PageNumber page, ReadHint hint, ReadCheck check = {}) const {
    return mem_->get_page(page, hint, check);
  }
  // Reopens an uncommitted page for writing; the caller checks `uncommitted` first.
  Result<PageMut> get_page_mut(PageNumber page) { return mem_->open_page_mut(page); }
  bool uncommitted(PageNumber page) const { return uncommitted_->contains(page); }
  // get_page with MaybeDirty, and `uncommitted` set as by uncommitted(page): a page found in a write buffer that
  // holds only the running transaction's pages needs no lookup.
  Result<PageImpl> get_page_for_change(PageNumber page, bool& uncommitted, ReadCheck check = {}) const;
  void free(PageNumber page, PageTracker& tracker);
  bool free_if_uncommitted(PageNumber page, PageTracker& tracker);
  // Frees an uncommitted page now; any other page is shared with readers and goes on the freed-later list.
  void conditional_free(PageNumber page, std::vector<PageNumber>& freed_later, PageTracker& tracker);
  // Queues a committed page that this transaction replaced for release after commit. Its read-cache copy becomes
  // the first to go when room is wanted: this transaction reads the page no more, so the pages it has still to
  // read keep their room. A reader of an older snapshot finds the copy while it stays, or the unchanged page in
  // the file until the release.
  void free_later(PageNumber page, std::vector<PageNumber>& freed_later);
  uint32_t get_page_size() const { return mem_->get_page_size(); }
  uint64_t max_allocation_bytes() const { return mem_->max_allocation_bytes(); }
  PageSet take_allocated_since_commit() { return uncommitted_->take_all(); }
  // After a durable commit: the pages it wrote are committed, and nobody needs their list.
  void forget_allocated_since_commit() { uncommitted_->clear(); }
  void rollback_all();
  // Takes over pages of earlier non-durable commits as this transaction's own. A page that no non-durable commit
  // allocated, or that the transaction already holds, is Corrupted: the allocator state no longer matches.
  Result<void> adopt_unpersisted(const PageSet& pages);

  const std::shared_ptr<TransactionalMemory>& memory() const { return mem_; }

 private:
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<UncommittedPages> uncommitted_;  // shared by every clone handed to the transaction's trees
  AllocationPolicy policy_;
};

}  // namespace vorn::tree_store::page_store
