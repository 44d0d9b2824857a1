// Non-durable commit bookkeeping and savepoint records.
#include "vorn/tree_store/page_store/unpersisted.hpp"

#include <fmt/format.h>

#include "base/endian.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store::page_store {

// Tracks which transaction allocated or freed which pages in commits that are not durable yet, and
// converts savepoint records to and from bytes. Allocations are indexed both by page and by
// transaction, so claim can drop one page without a search and take_allocations can hand over
// whole transactions. Each method that changes one index changes the other.
bool UnpersistedState::claim(PageNumber page) {
  if (unpersisted_pages.erase(page) == 0) return false;
  post_commit_allocations.erase(page);
  auto it = allocation_txn.find(page);
  if (it != allocation_txn.end()) {
    const TransactionId id = it->second;
    // The id is copied out first because erasing invalidates the iterator.
    allocation_txn.erase(it);
    auto by = allocations_by_txn.find(id);
    if (by == allocations_by_txn.end()) fatal("allocation_txn points to a missing entry");
    by->second.erase(page);
    if (by->second.empty()) allocations_by_txn.erase(by);
  }
  return true;
}

void UnpersistedState::clear() {
  unpersisted_pages.clear();
  allocation_txn.clear();
  post_commit_allocations.clear();
  allocations_by_txn.clear();
  data_freed.clear();
}

void UnpersistedState::record_allocations(TransactionId id, std::span<const PageNumber> pages) {
  PageSet& set = allocations_by_txn[id];
  for (const PageNumber& p : pages)
    if (set.insert(p).second) allocation_txn[p] = id;
  // The subscript above creates an entry even for an empty span, so it is removed again.
  if (set.empty()) allocations_by_txn.erase(id);
}

std::map<TransactionId, PageSet> UnpersistedState::take_allocations() {
  // Entries left here would name ids that went away with the returned map, and a later claim would
  // end in fatal.
  allocation_txn.clear();
  return std::exchange(allocations_by_txn, {});
}

void UnpersistedState::record_data_freed(TransactionId id, std::span<const PageNumber> pages) {
  auto& list = data_freed[id];
  list.insert(list.end(), pages.begin(), pages.end());
}

std::map<TransactionId, std::vector<PageNumber>> UnpersistedState::take_data_freed() {
  return std::exchange(data_freed, {});
}

std::vector<PageNumber> UnpersistedState::data_freed_pages() const {
  std::vector<PageNumber> out;
  for (const auto& [id, pages] : data_freed) out.insert(out.end(), pages.begin(), pages.end());
  return out;
}

void UnpersistedState::drop_data_freed_after(TransactionId id) {
  // upper_bound keeps `id` itself: with ids 3, 5 and 7 and `id` 5, only 7 goes.
  data_freed.erase(data_freed.upper_bound(id), data_freed.end());
}

std::expected<SerializedSavepoint, StorageError> SerializedSavepoint::parse(std::span<const uint8_t> bytes) {
  // The exact size keeps the fixed offsets in range: version at 0, first at 1, second at 9, root
  // flag at 17, root at 18 to 49.
  if (bytes.size() != SIZE) return std::unexpected(StorageError::corrupted("Corrupted savepoint record"));
  if (bytes[0] != 3) return std::unexpected(StorageError::corrupted(fmt::format("Unsupported savepoint version: {}", bytes[0])));
  if (bytes[17] > 1) return std::unexpected(StorageError::corrupted("Corrupted savepoint record"));
  SerializedSavepoint out;
  out.first = base::endian::load_le<uint64_t>(bytes.data() + 1);
  out.second = base::endian::load_le<uint64_t>(bytes.data() + 9);
  if (bytes[17] == 1) out.root = BtreeHeader::from_le_bytes(bytes.subspan(18).first<32>());
  return out;
}

std::array<uint8_t, SerializedSavepoint::SIZE> SerializedSavepoint::to_bytes() const {
  // Zero filling gives a record without a root a flag of 0 and 32 zero bytes.
  std::array<uint8_t, SIZE> out{};
  out[0] = 3;
  base::endian::store_le(out.data() + 1, first);
  base::endian::store_le(out.data() + 9, second);
  if (root) {
    out[17] = 1;
    const auto b = root->to_le_bytes();
    std::copy(b.begin(), b.end(), out.begin() + 18);
  }
  return out;
}

}  // namespace vorn::tree_store::page_store
