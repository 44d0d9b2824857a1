// Page handles (read-only PageImpl, writable PageMut) and the write transaction's PageTracker.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <unordered_set>
#include <variant>

#include "vorn/error.hpp"
#include "vorn/tree_store/page_store/cached_file.hpp"
#include "vorn/tree_store/page_store/page_number.hpp"

namespace vorn::tree_store::page_store {

// A page open for reading. Copies share the bytes, which stay valid whatever happens to the cache.
struct PageImpl {
  PageNumber page_number;
  SharedBytes mem;

  std::span<const uint8_t> memory() const { return *mem; }
  PageNumber get_page_number() const { return page_number; }
};

// A page open for writing by the running write transaction; dropping it returns its buffer to the write buffer.
class PageMut {
 public:
  PageMut(PageNumber page, WritablePage buffer) : page_(page), buffer_(std::move(buffer)) {}

  std::span<uint8_t> memory_mut() { return buffer_.mem_mut(); }
  std::span<const uint8_t> memory() const { return buffer_.mem(); }
  PageNumber get_page_number() const { return page_; }

 private:
  PageNumber page_;
  WritablePage buffer_;
};

using PageSet = std::unordered_set<PageNumber, PageNumberHash>;

// The pages a write transaction's trees still hold: tracking -> closed, or tracking -> disabled.
// The mutex serialises every operation; `active_` lets insert/remove skip the mutex while disabled.
class PageTracker {
 public:
  PageTracker();  // tracking, empty

  void insert(PageNumber page);
  void remove(PageNumber page);
  std::expected<PageSet, StorageError> close();
  void disable();
  bool is_empty();

 private:
  struct Disabled {};
  struct Closed {};
  std::mutex mutex_;
  std::variant<Disabled, PageSet, Closed> policy_;  // guarded by mutex_
  std::atomic<bool> active_{true};
};

}  // namespace vorn::tree_store::page_store
