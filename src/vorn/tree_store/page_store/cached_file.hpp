// The paged cached file: the engine's only door to the database file, with a striped read cache of committed
// pages and a striped write buffer of pages being changed, both under one memory budget.
//
// Locking: a write-buffer stripe may be held while a read-cache stripe is taken, never the reverse. Passes that
// visit other write-buffer stripes while one is held only try-lock them. The backend's io lock is innermost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "vorn/tree_store/page_store/checked_backend.hpp"
#include "vorn/tree_store/page_store/flat_lru_cache.hpp"
#include "vorn/tree_store/page_store/lru_cache.hpp"
#include "vorn/tree_store/page_store/page_memory.hpp"
#include "vorn/tree_store/page_store/read_hint.hpp"

namespace vorn::tree_store::page_store {

inline constexpr size_t CACHE_STRIPES = 131;

using PageBytes = std::shared_ptr<PageVector>;
using SharedBytes = std::shared_ptr<const PageVector>;

// What the read cache keeps beside each page: its bytes, so that a lookup need not touch the buffer's header.
struct PageBytesView {
  std::span<const uint8_t> operator()(const PageBytes& p) const {
    return p ? std::span<const uint8_t>(*p) : std::span<const uint8_t>{};
  }
};

// A check of page bytes just read from the file, run before they are used or enter the read cache; pages
// found in the caches are not checked again. An empty check accepts everything.
struct ReadCheck {
  Result<void> (*fn)(const void* ctx, std::span<const uint8_t> bytes) = nullptr;
  const void* ctx = nullptr;
};

// A visit of borrowed page bytes; copying `owner` keeps them alive past the visit.
using PageVisitFn = void (*)(void* ctx, std::span<const uint8_t> bytes, const PageBytes& owner);

// Each entry keeps its buffer's bytes beside it (values change through insert and store only), so that a read
// of a buffered page goes from the entry straight to the page without waiting for the buffer's header.
struct WriteStripe {
  std::mutex lock;
  FlatLRUCache<PageBytes, PageBytesView> cache;  // a null value: the page is checked out as a WritablePage
  bool closed = false;                           // set by close; pages returned afterwards are dropped
};

// A page checked out of the write buffer for changing. Dropping it returns the buffer to its entry.
class WritablePage {
 public:
  WritablePage(std::shared_ptr<WriteStripe> stripe, PageBytes buffer, uint64_t offset)
      : stripe_(std::move(stripe)), buffer_(std::move(buffer)), offset_(offset) {}
  WritablePage(WritablePage&& other) noexcept = default;
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage() { give_back(); }

  std::span<const uint8_t> mem() const { return *buffer_; }
  // Fatal when another holder shares the buffer.
  std::span<uint8_t> mem_mut();
  uint64_t offset() const { return offset_; }

 private:
  void give_back();
  std::shared_ptr<WriteStripe> stripe_;
  PageBytes buffer_;
  uint64_t offset_ = 0;
};

class PagedCachedFile {
 public:
  PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size, uint64_t cache_budget);
  ~PagedCachedFile();
  PagedCachedFile(const PagedCachedFile&) = delete;
  PagedCachedFile& operator=(const PagedCachedFile&) = delete;

  Result<uint64_t> raw_file_len() const { return file_.len(); }
  // Through the caches; bytes fetched from the backend pass `check` first (a failed check caches nothing).
  // `changing`, when given, is set to whether the page came from a write buffer that holds only pages of the
  // running write transaction (no committed pages buffered), which then wrote it.
  Result<SharedBytes> read(uint64_t offset, size_t length, ReadHint hint, ReadCheck check = {},
                           bool* changing = nullptr);
  // Runs `fn` over a page that the read cache holds with that length, as a committed read would find it,
  // under the stripe's shared lock and without taking a handle on it; false (nothing run) when not cached.
  // `fn` must not call into this file.
  bool visit_cached_committed(uint64_t offset, size_t length, PageVisitFn fn, void* ctx);
  // Straight from the backend; the caches are neither used nor filled.
  Result<std::vector<uint8_t>> read_direct(uint64_t offset, size_t length) const;
  // Checks a page out of the write buffer. With overwrite the old contents are not wanted: the page starts
  // zero-filled, whatever stale copy of an earlier page at that place is still cached or buffered.
  Result<WritablePage> write(uint64_t offset, size_t length, bool overwrite);
  // Writes the whole write buffer, moves the pages into the read cache, then syncs.
  Result<void> flush();
  Result<void> write_barrier() { return flush(); }
  void invalidate_cache(uint64_t offset, size_t length);
  // The read cache's copy of the page there, if any, is the first to go when room is wanted.
  void demote_cached(uint64_t offset);
  void invalidate_cache_all();
  void cancel_pending_write(uint64_t offset, size_t length);
  Result<void> resize(uint64_t new_len);
  Result<void> close();

  // Set by the non-durable commit while the write buffer holds pages.
  void mark_committed_pages_buffered();
  bool has_committed_pages_buffered() const { return committed_pages_buffered_.load(); }

  CheckedBackend& file() { return file_; }
  uint64_t page_size() const { return page_size_; }
  uint64_t cache_budget() const { return cache_budget_; }
  uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }

 private:
  struct ReadStripe {
    std::shared_mutex lock;
    FlatLRUCache<PageBytes, PageBytesView> cache;
  };

  static size_t stripe_of(uint64_t offset) { return static_cast<size_t>(offset % CACHE_STRIPES); }
  Result<PageBytes> read_direct_into_arc(uint64_t offset, size_t length) const;
  // requires: the stripe's lock is held.
  Result<uint64_t> flush_lowest_priority(WriteStripe& stripe, uint64_t minimum, bool from_reader);
  void evict_read_cache(uint64_t excess);
  // A page just written out of the write buffer stays readable from the read cache while the budget has room
  // for it, so touching it again needs no read; otherwise any older copy is dropped. requires: the page's
  // write-buffer stripe lock is held.
  void keep_written_copy(uint64_t offset, PageBytes buf);
  void drop_read_copy(uint64_t offset);

  CheckedBackend file_;
  uint64_t page_size_;
  uint64_t cache_budget_;
  std::vector<std::unique_ptr<ReadStripe>> read_cache_;
  std::vector<std::shared_ptr<WriteStripe>> write_buffer_;
  std::atomic<uint64_t> read_cache_bytes_{0};
  std::atomic<uint64_t> write_buffer_bytes_{0};
  std::atomic<uint64_t> eviction_cursor_{0};
  std::atomic<bool> committed_pages_buffered_{false};
};

}  // namespace vorn::tree_store::page_store
