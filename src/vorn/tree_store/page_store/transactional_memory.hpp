// The page store of one open database file: page cache, header, allocators and non-durable bookkeeping.
//
// Locks, in the order in which they may be held: the header lock, then `state_mutex_`, then the page cache's
// stripes, then the backend's io lock. `unpersisted_mutex_` is never held while `state_mutex_` is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "vorn/error.hpp"
#include "vorn/transaction_id.hpp"
#include "vorn/tree_store/page_store/btree_header.hpp"
#include "vorn/tree_store/page_store/cached_file.hpp"
#include "vorn/tree_store/page_store/header.hpp"
#include "vorn/tree_store/page_store/page.hpp"
#include "vorn/tree_store/page_store/region.hpp"
#include "vorn/tree_store/page_store/unpersisted.hpp"

namespace vorn::tree_store::page_store {

enum class ShrinkPolicy : uint8_t { Default = 0, Maximum = 1, Never = 2 };

// Below this many usable bytes a lone trailing region doubles when it grows; from there on it grows by an eighth.
inline constexpr uint64_t GROWTH_DOUBLING_LIMIT = uint64_t{32} << 20;

// The usable bytes a file grows to when no region can serve a run of 2^order pages: a lone trailing region
// grows by itself while below GROWTH_DOUBLING_LIMIT and by an eighth of itself from there on, and always by at
// least twice the request; else the trailing region fills up to a full one (plus another full region when twice
// the request does not fit in what is left), else one full region is added.
uint64_t grown_usable_bytes(const DatabaseHeader& header, uint8_t order);

// In single-process mode the writer lock carries no byte range; writers share one handle.
class WriterLock {
 public:
  explicit WriterLock(std::shared_ptr<PagedCachedFile> storage) : storage_(std::move(storage)) {}

 private:
  std::shared_ptr<PagedCachedFile> storage_;
};

// Holds the in-process header mutex.
class HeaderGuard {
 public:
  explicit HeaderGuard(std::mutex& m) : lock_(m) {}

 private:
  std::unique_lock<std::mutex> lock_;
};

struct Snapshot {
  TransactionId id;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
};

class TransactionalMemory {
 public:
  static constexpr uint64_t DEFAULT_REGION_SIZE = uint64_t{1} << 32;

  // Opens (or, when empty and allowed, creates) the database on the backend and takes its file locks.
  static std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> open(
      std::unique_ptr<StorageBackend> backend, bool allow_initialize, uint64_t page_size,
      std::optional<uint64_t> requested_region_size, uint64_t read_cache_size_bytes);

  // --- opening, header, accessors ---
  Result<void> begin_writable();
  // requires: the header lock is held.
  Result<void> write_header(const DatabaseHeader& header);
  bool repair_primary_corrupted();
  bool never_committed() const;
  std::optional<BtreeHeader> get_data_root() const;
  std::optional<BtreeHeader> get_system_root() const;
  DatabaseLayout get_layout() const;
  DatabaseHeader header_copy() const;
  // `check` runs on bytes read from the file (not on cached or buffered pages); `changing` as in
  // PagedCachedFile::read.
  Result<PageImpl> get_page(PageNumber page, ReadHint hint, ReadCheck check = {}, bool* changing = nullptr) const;
  // Runs `fn` over a committed page's bytes when the read cache holds them (PagedCachedFile::
  // visit_cached_committed); false when it does not. A page number outside the file is refused as by get_page.
  Result<bool> visit_cached_committed(PageNumber page, PageVisitFn fn, void* ctx) const;
  uint32_t get_page_size() const { return page_size_; }
  // The largest run one allocation can give: 2^order pages for the highest order a full region's buddy allocator
  // has (at most MAX_PAGE_ORDER), so a small region size lowers it.
  uint64_t max_allocation_bytes() const;
  PagedCachedFile& storage() { return *storage_; }
  bool needs_recovery() const { return needs_recovery_.load(); }
  void set_needs_recovery(bool v) { needs_recovery_.store(v); }

  // --- allocation and freeing ---
  Result<PageMut> allocate_helper(uint64_t size, bool lowest);
  void free_helper(PageNumber page, PageTracker& tracker);
  // The read cache's copy of a page, if it holds one, is the first to go when room is wanted.
  void demote_cached(PageNumber page);
  bool free_if_unpersisted(PageNumber page, PageTracker& tracker);
  Result<void> mark_page_allocated(PageNumber page);
  Result<void> rollback_growth(const DatabaseLayout& previous);
  void reset_allocator_state();
  void load_empty_allocator_state();
  void invalidate_allocator_state();
  bool allocator_state_invalidated() const;
  bool allocator_state_loaded() const;
  // A copy of the loaded allocators (empty when not loaded), for saving and for checks.
  std::optional<Allocators> allocators_copy() const;
  // Installs allocators decoded from a saved state, brought to the header's layout; clears the in-memory
  // recovery-required flag (a valid saved state makes a rebuild unnecessary).
  void install_allocator_state(Allocators allocators);
  // Corrupted unless the page lies inside the layout and every base page of it is allocated: a page number read
  // from the file is checked before it is freed.
  Result<void> check_freeable(PageNumber page) const;
  Result<PageMut> open_page_mut(PageNumber page);
  // Overwrites with zeros, in the file, the `released` pages (still allocated, but named by no tree that anyone
  // can read: a durable commit's freed pages once no reader sees them) and every page the allocators hold free,
  // then syncs, so that no bytes of a page that no tree uses stay on disk. A released page outside the file or
  // not allocated fails the call before anything is written. Read-cache copies of the cleared pages are dropped.
  // requires: the writer's turn, right after a durable commit (the write buffer holds nothing).
  Result<void> clear_unused_pages(std::span<const PageNumber> released);

  // --- commit and close ---
  // An error is returned only before the commit point (the header naming the new slot is on disk). Trimming the
  // file comes after it: its failure latches the backend and is stored in `trim_error` when one is given, and the
  // commit still succeeds.
  Result<void> commit(std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
                      TransactionId transaction_id, bool two_phase, ShrinkPolicy shrink,
                      std::optional<StorageError>* trim_error = nullptr, const HeaderGuard* held = nullptr);
  Result<void> non_durable_commit(std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
                                  TransactionId transaction_id, const PageSet& allocated);
  bool pending_non_durable_commit() const;
  bool used_two_phase_commit() const;
  Result<void> clear_recovery_required();
  Result<void> close(const std::shared_ptr<WriterLock>* writer);

  // --- locks, unpersisted state, snapshots ---
  std::shared_ptr<WriterLock> lock_writer() { return writer_lock_; }
  std::shared_ptr<WriterLock> try_lock_writer() { return writer_lock_; }
  std::unique_ptr<HeaderGuard> lock_header(bool exclusive);
  bool unpersisted(PageNumber page) const;
  bool claim_unpersisted(PageNumber page);
  void record_unpersisted_allocations(TransactionId id, std::span<const PageNumber> pages);
  std::map<TransactionId, PageSet> take_unpersisted_allocations();
  void record_post_commit_allocations(const PageSet& pages);
  PageSet take_post_commit_allocations();
  void record_unpersisted_data_freed(TransactionId id, std::span<const PageNumber> pages);
  std::map<TransactionId, std::vector<PageNumber>> take_unpersisted_data_freed();
  std::vector<PageNumber> unpersisted_data_freed_pages() const;
  void drop_unpersisted_data_freed_after(TransactionId id);
  std::vector<TransactionId> process_unpersisted_data_freed(TransactionId start, TransactionId end);
  Snapshot latest_committed_snapshot() const;
  TransactionId get_last_committed_transaction_id() const;
  TransactionId get_last_durable_transaction_id() const;
  std::optional<TransactionId> oldest_active_transaction(std::optional<TransactionId> oldest) const { return oldest; }
  Result<void> lock_mp_transaction(TransactionId) { return {}; }
  Result<void> unlock_mp_transaction(TransactionId) { return {}; }

 private:
  struct NotLoaded {};
  struct Invalidated {};
  struct InMemoryState {
    DatabaseHeader header;
    std::variant<NotLoaded, Allocators, Invalidated> allocators;
    bool pending_non_durable_commit = false;

    Allocators& allocators_mut();
    const Allocators& allocators_ref() const;
  };

  TransactionalMemory(std::shared_ptr<PagedCachedFile> storage, DatabaseHeader header, uint32_t page_size);
  static std::expected<DatabaseHeader, DatabaseError> read_header(PagedCachedFile& storage, std::mutex& header_lock,
                                                                  uint32_t page_size);
  static Result<void> write_header_to(PagedCachedFile& storage, const DatabaseHeader& header);
  std::pair<uint64_t, uint64_t> address_range(PageNumber page) const {
    return page.address_range(page_size_, region_size_, region_header_size_);
  }
  // The check of get_page: the order is supported and the page lies inside the current layout.
  Result<void> check_page_in_file(PageNumber page) const;
  std::optional<PageNumber> allocate_helper_retry(InMemoryState& state, uint8_t order, bool lowest);
  // requires: state_mutex_ is held. Returns whether the layout changed.
  bool trim_layout(InMemoryState& state, ShrinkPolicy policy);
  // requires: state_mutex_ is held. Makes the header's layout visible to the lock-free bounds check of get_page.
  void publish_layout();

  std::shared_ptr<PagedCachedFile> storage_;
  mutable std::mutex state_mutex_;
  InMemoryState state_;  // guarded by state_mutex_
  mutable std::mutex unpersisted_mutex_;
  UnpersistedState unpersisted_;  // guarded by unpersisted_mutex_
  std::mutex header_mutex_;
  std::shared_ptr<WriterLock> writer_lock_;
  uint64_t region_size_;
  uint64_t region_header_size_;
  uint32_t page_size_;
  std::atomic<bool> needs_recovery_{false};
  // Full-region count (high 32 bits) and trailing-region pages (low 32 bits) of the current layout.
  std::atomic<uint64_t> layout_bounds_{0};
  uint32_t region_max_data_pages_;
};

// The small shared handle through which read-only trees fetch pages.
class PageResolver {
 public:
  explicit PageResolver(std::shared_ptr<TransactionalMemory> mem) : mem_(std::move(mem)) {}
  Result<PageImpl> get_page(PageNumber page, ReadHint hint) const { return mem_->get_page(page, hint); }
  const std::shared_ptr<TransactionalMemory>& memory() const { return mem_; }

 private:
  std::shared_ptr<TransactionalMemory> mem_;
};

}  // namespace vorn::tree_store::page_store
