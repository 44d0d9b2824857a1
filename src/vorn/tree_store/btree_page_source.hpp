// What the B-tree layer needs of the running write transaction's page allocator, as a small interface; its
// implementation over the page store's PageAllocator, and an in-memory one over a private write buffer (page tests).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/tree_store/btree_page.hpp"
#include "vorn/tree_store/page_store/page.hpp"

namespace vorn::tree_store::page_store {
class PageAllocator;
}

namespace vorn::tree_store {

using page_store::PageImpl;
using page_store::PageNumber;
using page_store::PageMut;
using page_store::PageTracker;
using page_store::ReadHint;

// A page as its parent branch (or the tree's root record) names it: the number, the checksum recorded for it and
// the tree's fixed widths, which that checksum covers. DEFERRED_CHECKSUM names a page of the running transaction.
struct RecordedPage {
  PageNumber number;
  Checksum checksum;
  Width fixed_key;
  Width fixed_value;
};

// The check of page bytes read from the file against `page.checksum` (read_checked_page's check); `page` must
// outlive the read. Fails with Corrupted: "Page N does not match the checksum its parent records".
page_store::ReadCheck recorded_page_check(const RecordedPage& page);

// The write transaction's pages. Allocation hands out a zero-filled (or previously cached) page of
// page size << order bytes, order the smallest that holds `size`, recorded as uncommitted and in the tracker.
class BtreePageAllocator {
 public:
  virtual ~BtreePageAllocator() = default;
  virtual std::expected<PageMut, StorageError> allocate(uint64_t size, PageTracker& tracker) = 0;
  virtual std::expected<PageImpl, StorageError> get_page(PageNumber number, ReadHint hint) = 0;
  // requires: the page is uncommitted and the caller holds no other handle on its buffer.
  virtual std::expected<PageMut, StorageError> get_page_mut(PageNumber number) = 0;
  virtual uint32_t get_page_size() const = 0;
  // The largest page a tree may build: max_node_bytes of the page size, unless the store allows less.
  virtual uint64_t max_node_bytes() const;
  virtual bool uncommitted(PageNumber number) const = 0;
  // get_page (MaybeDirty) of a page of the tree reached through its parent (or root record): bytes that come from
  // the file are checked against the recorded checksum before use, as committed reads check them
  // (read_checked_page), so that a damaged committed page is never copied into a page of this transaction. Pages
  // found in the caches, and pages of this transaction (recorded as DEFERRED_CHECKSUM), are not checked. Every
  // descent of a write path reads its pages here. The default, for stores that never read a file, does not check.
  virtual std::expected<PageImpl, StorageError> get_recorded_page(const RecordedPage& page) {
    return get_page(page.number, ReadHint::MaybeDirty);
  }
  // get_recorded_page and uncommitted in one; the page store may answer the second from where it found the page.
  virtual std::expected<PageImpl, StorageError> get_page_for_change(const RecordedPage& page, bool& is_uncommitted) {
    auto found = get_recorded_page(page);
    if (found) is_uncommitted = uncommitted(page.number);
    return found;
  }
  // Returns a page of this transaction to the free space at once. requires: the page is uncommitted.
  virtual void free(PageNumber number, PageTracker& tracker) = 0;
  // Frees an uncommitted page at once; any other page is still seen by readers and goes to `freed_later`.
  virtual void conditional_free(PageNumber number, std::vector<PageNumber>& freed_later, PageTracker& tracker) = 0;
  // A committed page this transaction replaced goes to `freed_later`; this transaction does not read it again.
  virtual void free_later(PageNumber number, std::vector<PageNumber>& freed_later) { freed_later.push_back(number); }
};

// The B-tree layer's view of the write transaction's PageAllocator (shared with the transaction).
class TransactionPageAllocator final : public BtreePageAllocator {
 public:
  explicit TransactionPageAllocator(std::shared_ptr<page_store::PageAllocator> inner) : inner_(std::move(inner)) {}

  std::expected<PageMut, StorageError> allocate(uint64_t size, PageTracker& tracker) override;
  std::expected<PageImpl, StorageError> get_page(PageNumber number, ReadHint hint) override;
  std::expected<PageMut, StorageError> get_page_mut(PageNumber number) override;
  uint32_t get_page_size() const override;
  // Also bounded by the largest run a region of the file can give.
  uint64_t max_node_bytes() const override;
  bool uncommitted(PageNumber number) const override;
  std::expected<PageImpl, StorageError> get_recorded_page(const RecordedPage& page) override;
  std::expected<PageImpl, StorageError> get_page_for_change(const RecordedPage& page, bool& is_uncommitted) override;
  void free(PageNumber number, PageTracker& tracker) override;
  void conditional_free(PageNumber number, std::vector<PageNumber>& freed_later, PageTracker& tracker) override;
  void free_later(PageNumber number, std::vector<PageNumber>& freed_later) override;

  page_store::PageAllocator& inner() { return *inner_; }

 private:
  std::shared_ptr<page_store::PageAllocator> inner_;
};

// The smallest order whose page holds `size` bytes (at least one page); absent past the maximum order.
std::optional<uint8_t> order_for_size(uint64_t size, uint64_t page_size);

// Pages kept in memory in one write-buffer stripe. Not synchronised: one writer thread.
class MemoryPageAllocator final : public BtreePageAllocator {
 public:
  explicit MemoryPageAllocator(uint32_t page_size = 4096);
  ~MemoryPageAllocator() override;

  std::expected<PageMut, StorageError> allocate(uint64_t size, PageTracker& tracker) override;
  std::expected<PageImpl, StorageError> get_page(PageNumber number, ReadHint hint) override;
  std::expected<PageMut, StorageError> get_page_mut(PageNumber number) override;
  uint32_t get_page_size() const override { return page_size_; }
  bool uncommitted(PageNumber number) const override;
  void free(PageNumber number, PageTracker& tracker) override;
  void conditional_free(PageNumber number, std::vector<PageNumber>& freed_later, PageTracker& tracker) override;

  // Every page allocated so far counts as committed from now on.
  void commit_all();
  // The next `count` allocations succeed, the one after fails with an I/O error (absent: never fail).
  void fail_after(std::optional<uint64_t> count) { fail_after_ = count; }
  uint64_t allocations() const { return allocations_; }

 private:
  struct Slot {
    uint64_t offset;
    bool uncommitted;
  };
  uint32_t page_size_;
  std::shared_ptr<page_store::WriteStripe> stripe_;
  std::unordered_map<PageNumber, Slot, page_store::PageNumberHash> pages_;
  uint32_t next_index_ = 0;
  uint64_t allocations_ = 0;
  std::optional<uint64_t> fail_after_;
};

}  // namespace vorn::tree_store
