// Bookkeeping of pages that belong to non-durable commits, and the stored persistent-savepoint record.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/transaction_id.hpp"
#include "vorn/tree_store/page_store/btree_header.hpp"
#include "vorn/tree_store/page_store/page.hpp"

namespace vorn::tree_store::page_store {

// Not synchronised: TransactionalMemory holds it behind its `unpersisted` mutex.
// Invariant: a page in `allocation_txn` is in `allocations_by_txn` under the same id; empty ids are removed.
struct UnpersistedState {
  PageSet unpersisted_pages;
  std::unordered_map<PageNumber, TransactionId, PageNumberHash> allocation_txn;
  PageSet post_commit_allocations;
  std::map<TransactionId, PageSet> allocations_by_txn;
  std::map<TransactionId, std::vector<PageNumber>> data_freed;

  // Takes a page out of the bookkeeping; false when no non-durable commit allocated it.
  bool claim(PageNumber page);
  void clear();
  void record_allocations(TransactionId id, std::span<const PageNumber> pages);
  std::map<TransactionId, PageSet> take_allocations();
  void record_data_freed(TransactionId id, std::span<const PageNumber> pages);
  std::map<TransactionId, std::vector<PageNumber>> take_data_freed();
  std::vector<PageNumber> data_freed_pages() const;
  void drop_data_freed_after(TransactionId id);
};

// The stored value of a persistent savepoint: 50 bytes.
struct SerializedSavepoint {
  static constexpr size_t SIZE = 50;
  uint64_t first = 0;
  uint64_t second = 0;
  std::optional<BtreeHeader> root;

  static std::expected<SerializedSavepoint, StorageError> parse(std::span<const uint8_t> bytes);
  std::array<uint8_t, SIZE> to_bytes() const;
};

}  // namespace vorn::tree_store::page_store
