// Read-only trees: the typed tree (lookup, last entry, page walk), the untyped depth-first page walk, and the
// checksum verification of every page against the checksum its parent (or the root record) stores for it.
//
// Every descent is bounded against damaged files: no root-to-page path holds more than MAX_DEPTH pages (the
// last-entry descent allows one more), and the walk and the verification refuse a page already on their path.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/tree_store/btree_branch.hpp"
#include "vorn/tree_store/btree_guard.hpp"
#include "vorn/tree_store/btree_header.hpp"
#include "vorn/tree_store/btree_key.hpp"
#include "vorn/tree_store/btree_leaf.hpp"
#include "vorn/tree_store/btree_page.hpp"
#include "vorn/tree_store/page_store/transactional_memory.hpp"

namespace vorn::tree_store {

using page_store::PageResolver;
using page_store::TransactionalMemory;

// The most pages a path from a root to any page may hold, the root counting as the first.
inline constexpr uint64_t MAX_DEPTH = 128;

StorageError depth_exceeded();
StorageError cycle_detected();

// Reads a tree page whose bytes come from the file: type byte checked, then the leaf or branch structure.
std::expected<LeafAccessor, StorageError> open_leaf(const PageImpl& page, Width fixed_key, Width fixed_value);
std::expected<BranchAccessor, StorageError> open_branch(const PageImpl& page, Width fixed_key);

// A page read against the checksum that its parent (or the root record) records for it: bytes that come from
// the file are checked before use and before they enter the read cache; a cached or buffered page is trusted.
// Without an expected checksum the page is read unchecked, and so is, with ReadHint::MaybeDirty, a page of the
// running write transaction (recorded as DEFERRED_CHECKSUM).
std::expected<PageImpl, StorageError> read_checked_page(const TransactionalMemory& mem, PageNumber number,
                                                        ReadHint hint, std::optional<Checksum> expected,
                                                        Width fixed_key, Width fixed_value);

// The page path of a walk: root first, the visited page last.
using PagePath = std::span<const PageNumber>;
using PageVisitor = std::function<std::expected<void, StorageError>(PagePath)>;
// A visit that also gets the page's bytes, as the walk read them.
using ReadPageVisitor = std::function<std::expected<void, StorageError>(PagePath, const PageImpl&)>;

// The untyped page walk: depth-first pre-order, children left to right. Each page is read as read_checked_page
// reads it, against the checksum its parent (or the root record) records, and visited once read: a damaged page
// from the file ends the walk with Corrupted before its visit, so that a child number changed on disk never leads
// the walk into pages of another tree (the walks that collect pages to free rely on this). Cached pages and pages
// of the running transaction are not checked.
class UntypedBtree {
 public:
  UntypedBtree(std::optional<BtreeHeader> root, Width fixed_key, Width fixed_value,
               std::shared_ptr<TransactionalMemory> mem, ReadHint hint)
      : root_(root), fixed_key_(fixed_key), fixed_value_(fixed_value), mem_(std::move(mem)), hint_(hint) {}

  std::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;
  std::expected<void, StorageError> visit_read_pages(const ReadPageVisitor& visitor) const;

 private:
  std::expected<void, StorageError> visit_pages_helper(std::vector<PageNumber>& path, Checksum expected,
                                                       const ReadPageVisitor& visitor) const;
  std::optional<BtreeHeader> root_;
  Width fixed_key_;
  Width fixed_value_;
  std::shared_ptr<TransactionalMemory> mem_;
  ReadHint hint_;
};

// Checksum verification. Damaged structure (depth, cycles, unknown page types, pages whose checksum cannot be
// computed, more pages than the file holds) gives false; only a failed page read is an error.
class RawBtree {
 public:
  RawBtree(std::optional<BtreeHeader> root, Width fixed_key, Width fixed_value,
           std::shared_ptr<TransactionalMemory> mem, ReadHint hint = ReadHint::MaybeDirty)
      : root_(root), fixed_key_(fixed_key), fixed_value_(fixed_value), mem_(std::move(mem)), hint_(hint) {}

  std::expected<bool, StorageError> verify_checksum() const;

 private:
  std::expected<bool, StorageError> verify_checksum_helper(PageNumber page, Checksum expected,
                                                           std::vector<PageNumber>& path, uint64_t& budget) const;
  std::optional<BtreeHeader> root_;
  Width fixed_key_;
  Width fixed_value_;
  std::shared_ptr<TransactionalMemory> mem_;
  ReadHint hint_;
};

// Data pages of the layout counted in base pages: the most pages any tree of the file can have.
uint64_t data_page_budget(const page_store::DatabaseLayout& layout, uint64_t page_size);

// The typed read-only tree over one root record. The root page is read once, when the tree is opened.
class Btree {
 public:
  using KeyGuard = AccessGuard;
  using ValueGuard = AccessGuard;

  static std::expected<Btree, StorageError> open(const TreeTypes& types, std::optional<BtreeHeader> root, ReadHint hint,
                                                 std::shared_ptr<const void> transaction_guard,
                                                 std::shared_ptr<TransactionalMemory> mem) {
    std::optional<PageImpl> cached;
    if (root) {
      auto page = read_checked_page(*mem, root->root, hint, root->checksum, types.key_width, types.value_width);
      if (!page) return std::unexpected(page.error());
      cached = std::move(*page);
    }
    return Btree(types, root, std::move(cached), std::move(mem), std::move(transaction_guard), hint);
  }

  const std::optional<BtreeHeader>& root() const { return root_; }
  const TreeTypes& types() const { return types_; }
  // The root page, read when the tree was opened; none for an empty tree.
  const std::optional<PageImpl>& root_page() const { return cached_root_; }

  std::expected<std::optional<ValueGuard>, StorageError> get(Bytes key) const;

  // The greatest entry; none for an empty tree.
  std::expected<std::optional<std::pair<KeyGuard, ValueGuard>>, StorageError> last() const;

  std::expected<std::optional<std::pair<KeyGuard, ValueGuard>>, StorageError> last_helper(PageImpl page,
                                                                                          uint64_t depth) const;

  std::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const {
    return UntypedBtree(root_, types_.key_width, types_.value_width, mem_, hint_).visit_all_pages(visitor);
  }

 private:
  Btree(const TreeTypes& types, std::optional<BtreeHeader> root, std::optional<PageImpl> cached,
        std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<const void> guard, ReadHint hint)
      : types_(types), root_(root), cached_root_(std::move(cached)), mem_(std::move(mem)), guard_(std::move(guard)), hint_(hint) {}

  // One lookup's progress: the page being visited, then either the child to visit next or the answer.
  struct GetStep {
    const TreeTypes* types;
    Bytes key;
    PageNumber number;
    PageNumber child{};
    Checksum child_checksum = 0;  // what the branch records for `child`
    bool done = false;
    std::optional<std::expected<std::optional<ValueGuard>, StorageError>> result;  // set with done

    static void visit_cached(void* ctx, Bytes bytes, const page_store::PageBytes& owner);
  };

  // One step of get over the bytes of page st.number; `owner` is copied only for the guard of a found value.
  template <class Owner>
  static void visit_page(GetStep& st, Bytes bytes, const Owner& owner);

  TreeTypes types_;
  std::optional<BtreeHeader> root_;
  std::optional<PageImpl> cached_root_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<const void> guard_;  // keeps the reading transaction registered; not consulted here
  ReadHint hint_;
};

// Opens a read-only tree of the key and value types K and V.
template <BtreeKey K, BtreeValue V>
struct BtreeOf {
  static std::expected<Btree, StorageError> open(std::optional<BtreeHeader> root, ReadHint hint,
                                                 std::shared_ptr<const void> transaction_guard,
                                                 std::shared_ptr<TransactionalMemory> mem) {
    return Btree::open(tree_types<K, V>(), root, hint, std::move(transaction_guard), std::move(mem));
  }
};

}  // namespace vorn::tree_store
