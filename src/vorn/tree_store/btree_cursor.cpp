// Page source over the transaction's memory, and the cursor's corruption errors.
#include "vorn/tree_store/btree_cursor.hpp"

#include "vorn/tree_store/btree_tree.hpp"

namespace vorn::tree_store {

// Supplies cursors with pages, from transactional memory or from a root page already held, and
// finds the sibling child through which a cursor leaves an exhausted leaf.
std::expected<PageImpl, StorageError> MemoryPageSource::get_page(PageNumber number, ReadHint hint) const {
  return mem_->get_page(number, hint);
}

std::expected<PageImpl, StorageError> MemoryPageSource::get_checked_page(PageNumber number, ReadHint hint,
                                                                       std::optional<Checksum> expected,
                                                                       Width fixed_key, Width fixed_value) const {
  return read_checked_page(*mem_, number, hint, expected, fixed_key, fixed_value);
}

// For the root, `expected` and the widths are ignored; other pages go through read_checked_page.
std::expected<PageImpl, StorageError> PinnedRootPageSource::get_checked_page(PageNumber number, ReadHint hint,
                                                                           std::optional<Checksum> expected,
                                                                           Width fixed_key,
                                                                           Width fixed_value) const {
  // The pinned root was checked when its tree was opened.
  if (number == root_.page_number) return root_;
  return read_checked_page(*mem_, number, hint, expected, fixed_key, fixed_value);
}

std::expected<PageImpl, StorageError> PinnedRootPageSource::get_page(PageNumber number, ReadHint hint) const {
  if (number == root_.page_number) return root_;
  return mem_->get_page(number, hint);
}

// The source shares ownership of the memory, which therefore lives at least as long as the source.
std::shared_ptr<const PageSource> page_source(std::shared_ptr<TransactionalMemory> mem) {
  return std::make_shared<MemoryPageSource>(std::move(mem));
}

StorageError cursor_depth_exceeded() { return StorageError::corrupted("Btree exceeded maximum depth"); }
StorageError previous_io_error() { return StorageError(StorageError::PreviousIo); }
StorageError cursor_paths_differ() { return StorageError::corrupted("Btree leaves lie at different depths"); }

// Does not change `child`: Cursor::move_to_neighbour climbs past frames that answer none and
// stores the new index only in the frame where it stops, so a search that finds nothing leaves the
// path intact.
std::optional<std::pair<uint64_t, PageNumber>> Branch::adjacent_child(bool reverse) const {
  uint64_t c;
  if (reverse) {
    // Tested before subtracting, because the unsigned index would wrap at 0.
    if (child == 0) return std::nullopt;
    c = child - 1;
  } else {
    c = child + 1;
    // n keys separate n + 1 children, so index n is still valid: with 3 keys, child 2 steps to 3,
    // while child 3 has no right neighbour.
    if (c > accessor.num_keys()) return std::nullopt;
  }
  auto page_number = accessor.child_page(c);
  if (!page_number) return std::nullopt;  // a checked branch holds every child entry
  return std::pair{c, *page_number};
}

}  // namespace vorn::tree_store
