// Writable trees of the running write transaction: insertion, reads through a read-only view, the commit-time
// operations (reserve, force onto uncommitted pages, overwrite in place) and the dirty-checksum pass.
//
// The write context carries what the transaction's trees share: page allocator, page tracker, the count of live
// editing guards and the poison flag. Any storage error of a mutating tree operation poisons the transaction:
// a page the committed tree still uses may already be queued for freeing, so from then on every tree of the
// transaction refuses reads, mutations and checksum passes, and the commit is refused; only rollback is sound.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/tree_store/btree_guard.hpp"
#include "vorn/tree_store/btree_range.hpp"
#include "vorn/tree_store/btree_tree.hpp"

namespace vorn::tree_store {

struct Inserted;

// The transaction's list of committed pages that its trees stopped using; released after commit.
struct FreedPageList {
  std::mutex mutex;
  std::vector<PageNumber> pages;  // guarded by mutex
};

// Appends `local` to `shared` under its mutex and empties `local` (keeping its storage). No lock when empty.
void merge_freed_pages(FreedPageList& shared, std::vector<PageNumber>& local);

class WriteContext {
 public:
  WriteContext(std::shared_ptr<BtreePageAllocator> allocator, std::shared_ptr<TransactionalMemory> mem)
      : allocator_(std::move(allocator)), mem_(std::move(mem)), tracker_(std::make_shared<PageTracker>()) {}

  BtreePageAllocator& allocator() { return *allocator_; }
  const std::shared_ptr<TransactionalMemory>& memory() const { return mem_; }
  PageTracker& tracker() { return *tracker_; }
  const PendingPageEdits& edits() const { return edits_; }

  void poison() { poisoned_.store(true); }
  bool poisoned() const { return poisoned_.load(); }
  // What every tree operation answers once the transaction is poisoned.
  static StorageError poisoned_error() { return StorageError(StorageError::PreviousIo); }
  // The commit's gate: refused with TransactionPoisoned after any failed mutation.
  std::expected<void, CommitError> ensure_committable() const;

 private:
  std::shared_ptr<BtreePageAllocator> allocator_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<PageTracker> tracker_;
  PendingPageEdits edits_;
  std::atomic<bool> poisoned_{false};
};

// Untyped writable view for the checksum pass: only the two widths are known.
class UntypedBtreeMut {
 public:
  using LeafVisitor = std::function<std::expected<void, StorageError>(LeafPageMut&)>;

  UntypedBtreeMut(std::optional<BtreeHeader> root, Width fixed_key, Width fixed_value, WriteContext& ctx)
      : root_(root), fixed_key_(fixed_key), fixed_value_(fixed_value), ctx_(ctx) {}

  // The real checksum of an uncommitted page, after writing its uncommitted children's checksums into it.
  std::expected<Checksum, StorageError> finalize_dirty_checksums_helper(PageNumber page);
  // Calls the visitor on every uncommitted leaf, left to right; committed pages are not read.
  std::expected<void, StorageError> dirty_leaf_visitor(const LeafVisitor& visitor);

 private:
  std::expected<void, StorageError> dirty_leaf_visitor_helper(PageNumber page, const LeafVisitor& visitor);
  std::optional<BtreeHeader> root_;
  Width fixed_key_;
  Width fixed_value_;
  WriteContext& ctx_;
};

class BtreeMut {
 public:
  using ValueGuard = AccessGuard;

  BtreeMut(const TreeTypes& types, std::optional<BtreeHeader> root, std::shared_ptr<WriteContext> ctx,
           std::shared_ptr<FreedPageList> freed_pages, std::shared_ptr<const void> transaction_guard = nullptr)
      : types_(types), root_(root), ctx_(std::move(ctx)), freed_pages_(std::move(freed_pages)),
        guard_(std::move(transaction_guard)) {}

  const std::optional<BtreeHeader>& root() const { return root_; }
  const TreeTypes& types() const { return types_; }
  WriteContext& context() { return *ctx_; }
  // For bulk operations that rewrite the tree in place of this handle (mutable cursors, extract-if); the handle
  // is not used while they run.
  std::optional<BtreeHeader>& root_record() {
    append_.reset();
    return root_;
  }
  const std::shared_ptr<FreedPageList>& shared_freed() const { return freed_pages_; }

  std::expected<Btree, StorageError> read_tree() const {
    if (ctx_->poisoned()) return std::unexpected(WriteContext::poisoned_error());
    return Btree::open(types_, root_, ReadHint::MaybeDirty, guard_, ctx_->memory());
  }

  std::expected<std::optional<ValueGuard>, StorageError> get(Bytes key) const {
    auto tree = read_tree();
    if (!tree) return std::unexpected(tree.error());
    return tree->get(key);
  }

  std::expected<std::optional<std::pair<AccessGuard, ValueGuard>>, StorageError> last() const {
    auto tree = read_tree();
    if (!tree) return std::unexpected(tree.error());
    return tree->last();
  }

  // Inserts or replaces; the previous value when the key was present.
  std::expected<std::optional<ValueGuard>, StorageError> insert(Bytes key, Bytes value);
  // ValueTooLarge when `insert` would refuse a pair of these lengths; nothing is touched.
  std::expected<void, StorageError> check_fits(uint64_t key_len, uint64_t value_len) const;

  // Removes the key; the removed value, or none when it was absent. When the guard removes the pair from its
  // leaf on release (an uncommitted leaf edited in place), the caller releases it before the next operation.
  std::expected<std::optional<ValueGuard>, StorageError> remove(Bytes key) { return delete_key(key, true); }

  // As remove; with `allow_in_place` false the leaf holding the key is always rewritten.
  std::expected<std::optional<ValueGuard>, StorageError> delete_key(Bytes key, bool allow_in_place);

  // The entries between the bounds over the current root; reads nothing until stepped. Every committed page it
  // reads from the file, the root included, is checked against the checksum its parent (or the root record)
  // records, so a damaged page fails the walk instead of handing out its bytes; pages of this transaction
  // (DEFERRED_CHECKSUM) are not checked.
  std::expected<BtreeCursorRange, StorageError> range(Bound start, Bound end) const {
    if (ctx_->poisoned()) return std::unexpected(WriteContext::poisoned_error());
    std::optional<PageNumber> root;
    std::optional<Checksum> root_checksum;
    if (root_) root = root_->root, root_checksum = root_->checksum;
    return BtreeCursorRange::from_bounds(types_, std::move(start), std::move(end), root, page_source(ctx_->memory()),
                                         ReadHint::MaybeDirty, root_checksum);
  }

  // Inserts `len` zero bytes under the key and hands out a writable guard over them.
  std::expected<AccessGuardMutInPlace, StorageError> insert_reserve(Bytes key, uint64_t len);

  // Overwrites a present key's value on a path of uncommitted pages without allocating or freeing a page.
  // requires: see MutateHelper::insert_inplace (force_uncommitted of the key with a value at least as long).
  std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value);

  // Rewrites the key's path into pages of this transaction; returns the bytes now stored under the key.
  std::expected<std::vector<uint8_t>, StorageError> force_uncommitted(Bytes key, Bytes value);

  // Records the real checksum of every uncommitted page in its parent and returns the root record with the
  // root's. Refused while editing guards live (their pages could still change) and on a poisoned transaction.
  std::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums();

  std::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const {
    auto tree = read_tree();
    if (!tree) return std::unexpected(tree.error());
    return tree->visit_all_pages(visitor);
  }

  std::expected<bool, StorageError> verify_checksum() const;

 private:
  std::expected<Inserted, StorageError> insert_internal(Bytes key, Bytes value);
  // Appends a key larger than every other straight to the last leaf when the append hint still holds and the
  // pair fits there; none when the full insertion must run.
  std::optional<std::expected<Inserted, StorageError>> try_append(Bytes key, Bytes value);

  // The last leaf, as the previous insertion left it: it ends with `last_key`, the tree's largest, and every
  // page above it was written by this transaction and records it with a deferred checksum. Holds while the
  // root record is still `root`; dropped by every other change made through this handle or its root record.
  struct AppendHint {
    BtreeHeader root;
    PageNumber leaf;
    std::vector<uint8_t> last_key;
  };

  TreeTypes types_;
  std::optional<BtreeHeader> root_;
  std::optional<AppendHint> append_;
  std::vector<PageNumber> freed_;  // empty between operations
  std::shared_ptr<WriteContext> ctx_;
  std::shared_ptr<FreedPageList> freed_pages_;
  std::shared_ptr<const void> guard_;
};

// A writable tree of the key and value types K and V.
template <BtreeKey K, BtreeValue V>
class BtreeMutOf : public BtreeMut {
 public:
  BtreeMutOf(std::optional<BtreeHeader> root, std::shared_ptr<WriteContext> ctx,
             std::shared_ptr<FreedPageList> freed_pages, std::shared_ptr<const void> transaction_guard = nullptr)
      : BtreeMut(tree_types<K, V>(), root, std::move(ctx), std::move(freed_pages), std::move(transaction_guard)) {}
};

}  // namespace vorn::tree_store
