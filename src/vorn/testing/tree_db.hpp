// A database for tree tests on the real page store: an in-memory file, its transactional memory, the write
// transaction's page allocator behind a fault-injecting adapter, commit and rollback, and page accounting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/tree_store/btree_delete.hpp"
#include "vorn/tree_store/btree_mut.hpp"
#include "vorn/tree_store/btree_mutator.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace vorn::tree_store::testing {

enum class PageOp : uint8_t { Allocate, GetPage, GetPageMut };

// Forwards to the transaction's page allocator; the chosen call (0-based, counted per kind from arming) fails
// with an injected I/O error.
class FaultingPageAllocator final : public BtreePageAllocator {
 public:
  explicit FaultingPageAllocator(std::shared_ptr<page_store::PageAllocator> inner) : inner_(std::move(inner)) {}

  void fail_at(PageOp op, std::optional<uint64_t> index);
  uint64_t calls(PageOp op) const { return counts_[static_cast<size_t>(op)]; }
  bool injected() const { return injected_; }

  std::expected<PageMut, StorageError> allocate(uint64_t size, PageTracker& tracker) override;
  std::expected<PageImpl, StorageError> get_page(PageNumber number, ReadHint hint) override;
  // Both count as GetPage calls.
  std::expected<PageImpl, StorageError> get_recorded_page(const RecordedPage& page) override;
  std::expected<PageImpl, StorageError> get_page_for_change(const RecordedPage& page, bool& is_uncommitted) override;
  std::expected<PageMut, StorageError> get_page_mut(PageNumber number) override;
  uint32_t get_page_size() const override { return inner_.get_page_size(); }
  uint64_t max_node_bytes() const override { return inner_.max_node_bytes(); }
  bool uncommitted(PageNumber number) const override { return inner_.uncommitted(number); }
  void free(PageNumber number, PageTracker& tracker) override { inner_.free(number, tracker); }
  void conditional_free(PageNumber number, std::vector<PageNumber>& freed_later, PageTracker& tracker) override {
    inner_.conditional_free(number, freed_later, tracker);
  }

 private:
  bool should_fail(PageOp op);
  TransactionPageAllocator inner_;
  uint64_t counts_[3] = {};
  std::optional<uint64_t> fail_at_[3];
  bool injected_ = false;
};

class TreeDb {
 public:
  explicit TreeDb(uint32_t page_size = 4096, uint64_t region_size = uint64_t{1} << 24);

  const std::shared_ptr<page_store::TransactionalMemory>& mem() const { return mem_; }
  page_store::PageAllocator& pages() { return *pages_; }
  FaultingPageAllocator& faults() { return *faults_; }
  const std::shared_ptr<WriteContext>& ctx() const { return ctx_; }
  const std::shared_ptr<FreedPageList>& freed() const { return freed_; }
  uint32_t page_size() const { return page_size_; }

  // Refuses a poisoned transaction; otherwise a durable commit of `root` (checksums must be final), then the
  // transaction's pages count as committed and the queued pages are released (no reader holds them here).
  std::expected<void, CommitError> commit(std::optional<BtreeHeader> root);
  // Frees every page the transaction allocated, drops its freed list and starts a fresh transaction.
  void rollback();
  // Base pages the allocators hold, less those held when the database was created.
  uint64_t allocated_base_pages() const;
  std::optional<BtreeHeader> committed_root() const { return mem_->get_data_root(); }

 private:
  void begin();
  uint32_t page_size_;
  std::shared_ptr<page_store::InMemoryBackend> disk_;
  std::shared_ptr<page_store::TransactionalMemory> mem_;
  std::shared_ptr<page_store::PageAllocator> pages_;
  std::shared_ptr<FaultingPageAllocator> faults_;
  std::shared_ptr<WriteContext> ctx_;
  std::shared_ptr<FreedPageList> freed_;
  TransactionId next_id_{1};
  uint64_t baseline_ = 0;
};

}  // namespace vorn::tree_store::testing
