// Writable trees: freed-page merging, the commit gate of the write context, the dirty-checksum pass and the
// dirty-leaf visit over the transaction's own pages.
#include "vorn/tree_store/btree_mut.hpp"

#include "vorn/tree_store/btree_delete.hpp"
#include "vorn/tree_store/btree_mutator.hpp"

#include <tuple>

namespace vorn::tree_store {

void merge_freed_pages(FreedPageList& shared, std::vector<PageNumber>& local) {
  if (local.empty()) return;
  std::lock_guard g(shared.mutex);
  shared.pages.insert(shared.pages.end(), local.begin(), local.end());
  // Emptying the list here keeps the same pages from being queued a second time by the next merge.
  local.clear();
}

std::expected<void, CommitError> WriteContext::ensure_committable() const {
  if (poisoned()) return std::unexpected(CommitError(CommitError::TransactionPoisoned));
  return {};
}

std::expected<Checksum, StorageError> UntypedBtreeMut::finalize_dirty_checksums_helper(PageNumber number) {
  BtreePageAllocator& alloc = ctx_.allocator();
  // The caller must test the page first: finalize_dirty_checksums does so for the root, and the
  // loop below does so for the children it descends into.
  if (!alloc.uncommitted(number)) fatal("checksum pass met a committed page");
  {
    // A leaf is only hashed: read it without checking it out, so that a leaf already written out of the write
    // buffer is neither pulled back in (pushing another page out) nor written a second time.
    auto read = alloc.get_page(number, ReadHint::MaybeDirty);
    if (!read) return std::unexpected(read.error());
    const Bytes bytes = read->memory();
    if (bytes.empty()) fatal("checksum pass met an empty page");
    if (bytes[0] == LEAF) {
      // A live editing guard could still change the leaf after it was hashed, which would leave a
      // stale checksum in the parent, so hashing is refused while one exists.
      if (auto ok = ctx_.edits().ensure_none_live(); !ok) return std::unexpected(ok.error());
      return leaf_checksum(bytes, number, fixed_key_, fixed_value_);
    }
    if (bytes[0] != BRANCH) fatal("checksum pass met a page that is neither leaf nor branch");
  }
  // The block above has ended, so the read handle is released before the same page is taken for
  // writing. Because this is a second fetch, the type byte is tested again.
  auto page = alloc.get_page_mut(number);
  if (!page) return std::unexpected(page.error());
  const Bytes bytes = page->memory();
  if (bytes.empty() || bytes[0] != BRANCH) fatal("checksum pass met a branch that changed type");
  BranchAccessor branch(bytes, fixed_key_);
  // Checksums are gathered first and written after the loop, so a failing child returns before
  // this branch is changed, although deeper pages may already be. With children 0 to 3 of which 1
  // and 3 are uncommitted, the list ends up with the entries for 1 and 3.
  std::vector<std::tuple<uint64_t, PageNumber, Checksum>> noted;
  for (uint64_t i = 0; i < branch.count_children(); ++i) {
    auto child = branch.child_page(i);
    if (!child) fatal("child outside an uncommitted branch");
    // A committed child is skipped with its whole subtree, and the checksum this branch already
    // records for it stands.
    if (!alloc.uncommitted(*child)) continue;
    auto sum = finalize_dirty_checksums_helper(*child);
    if (!sum) return std::unexpected(sum.error());
    noted.emplace_back(i, *child, *sum);
  }
  BranchMutator editor(page->memory_mut());
  for (const auto& [i, child, sum] : noted) editor.write_child_page(i, child, sum);
  // This must come last: the branch's own hash covers the child checksums just written into it.
  return dirty_branch_checksum(*page, fixed_key_, ctx_.edits());
}

std::expected<void, StorageError> UntypedBtreeMut::dirty_leaf_visitor(const LeafVisitor& visitor) {
  if (!root_ || !ctx_.allocator().uncommitted(root_->root)) return {};
  return dirty_leaf_visitor_helper(root_->root, visitor);
}

std::expected<void, StorageError> UntypedBtreeMut::dirty_leaf_visitor_helper(PageNumber number,
                                                                              const LeafVisitor& visitor) {
  BtreePageAllocator& alloc = ctx_.allocator();
  if (!alloc.uncommitted(number)) fatal("dirty-leaf visit met a committed page");
  // Child numbers are copied out so that the branch page is released before the recursion;
  // otherwise a page per level would stay checked out while the visitor runs.
  std::vector<PageNumber> children;
  {
    auto page = alloc.get_page_mut(number);
    if (!page) return std::unexpected(page.error());
    const Bytes bytes = page->memory();
    if (bytes.empty()) fatal("dirty-leaf visit met an empty page");
    if (bytes[0] == LEAF) {
      LeafPageMut leaf(std::move(*page), fixed_key_, fixed_value_);
      return visitor(leaf);
    }
    if (bytes[0] != BRANCH) fatal("dirty-leaf visit met a page that is neither leaf nor branch");
    BranchAccessor branch(bytes, fixed_key_);
    for (uint64_t i = 0; i < branch.count_children(); ++i) {
      auto child = branch.child_page(i);
      if (!child) fatal("child outside an uncommitted branch");
      if (alloc.uncommitted(*child)) children.push_back(*child);
    }
  }
  for (const PageNumber& child : children) {
    // The first error ends the walk, and leaves visited before it keep whatever the visitor did to
    // them.
    if (auto r = dirty_leaf_visitor_helper(child, visitor); !r) return r;
  }
  return {};
}

std::expected<std::optional<BtreeMut::ValueGuard>, StorageError> BtreeMut::delete_key(Bytes key, bool allow_in_place) {
  if (ctx_->poisoned()) return std::unexpected(WriteContext::poisoned_error());
  // A removal may take away the last key or rewrite its leaf, so the append hint is dropped
  // beforehand, whatever the outcome.
  append_.reset();
  DeleteHelper helper(types_, root_, ctx_->allocator(), freed_, ctx_->tracker(), ctx_->edits());
  auto r = helper.delete_key(key, allow_in_place);
  // Merging comes before the error test, so freed_ is empty again even after a failed removal.
  merge_freed_pages(*freed_pages_, freed_);
  if (!r) ctx_->poison();
  return r;
}

std::expected<void, StorageError> BtreeMut::insert_inplace(Bytes key, Bytes value) {
  if (ctx_->poisoned()) return std::unexpected(WriteContext::poisoned_error());
  append_.reset();
  // This list stands in for the transaction's own and exists to prove that nothing was freed; one
  // entry in it is fatal below.
  std::vector<PageNumber> fake_freed;
  PageTracker closed;
  closed.disable();
  MutateHelper helper(types_, root_, ctx_->allocator(), fake_freed, closed, ctx_->edits());
  auto r = helper.insert_inplace(key, value);
  if (!fake_freed.empty()) fatal("in-place insertion freed a page");
  if (!r) ctx_->poison();
  return r;
}

// Works by reading the current value and inserting it again, so a present key keeps its bytes and
// `value` is ignored. If the key holds 5 bytes and `value` has 8, the 5 stored bytes are written
// back and returned; the 8 are used when the key is absent.
std::expected<std::vector<uint8_t>, StorageError> BtreeMut::force_uncommitted(Bytes key, Bytes value) {
  std::vector<uint8_t> bytes;
  {
    auto current = get(key);
    if (!current) {
      ctx_->poison();
      return std::unexpected(current.error());
    }
    // The bytes are copied because the guard from get ends with this block, before insert rewrites
    // the path.
    bytes = *current ? to_vec((*current)->bytes()) : to_vec(value);
  }
  auto r = insert(key, bytes);
  if (!r) return std::unexpected(r.error());
  return bytes;
}

std::expected<std::optional<BtreeHeader>, StorageError> BtreeMut::finalize_dirty_checksums() {
  if (ctx_->poisoned()) return std::unexpected(WriteContext::poisoned_error());
  if (auto r = ctx_->edits().ensure_none_live(); !r) return std::unexpected(r.error());
  append_.reset();
  if (!root_ || !ctx_->allocator().uncommitted(root_->root)) return root_;
  // The view works on a copy of the root record, which is why the resulting checksum is stored
  // into root_ afterwards.
  UntypedBtreeMut view(root_, types_.key_width, types_.value_width, *ctx_);
  auto sum = view.finalize_dirty_checksums_helper(root_->root);
  if (!sum) {
    // Some branches may already hold final checksums while others do not, so the tree cannot be
    // used further.
    ctx_->poison();
    return std::unexpected(sum.error());
  }
  root_->checksum = *sum;
  return root_;
}

std::expected<bool, StorageError> BtreeMut::verify_checksum() const {
  if (ctx_->poisoned()) return std::unexpected(WriteContext::poisoned_error());
  return RawBtree(root_, types_.key_width, types_.value_width, ctx_->memory()).verify_checksum();
}

std::expected<Inserted, StorageError> BtreeMut::insert_internal(Bytes key, Bytes value) {
  if (ctx_->poisoned()) return std::unexpected(WriteContext::poisoned_error());
  // Refused before any page is touched: nothing to undo, the transaction stays usable.
  if (auto fits = check_fits(key.size(), value.size()); !fits) return std::unexpected(fits.error());
  if (append_) {
    // An empty result means nothing was changed and the full insertion must run; a result holding
    // an error is returned as it is, try_append having already poisoned the transaction.
    if (auto appended = try_append(key, value)) return std::move(*appended);
    append_.reset();
  }
  MutateHelper helper(types_, root_, ctx_->allocator(), freed_, ctx_->tracker(), ctx_->edits());
  auto r = helper.insert(key, value);
  merge_freed_pages(*freed_pages_, freed_);
  if (!r) {
    ctx_->poison();
    return r;
  }
  // The hint is taken after the insertion, so it copies the updated root record.
  if (helper.appended_leaf() && root_) append_ = AppendHint{*root_, *helper.appended_leaf(), to_vec(key)};
  return r;
}

std::optional<std::expected<Inserted, StorageError>> BtreeMut::try_append(Bytes key, Bytes value) {
  // The full insertion would descend along the last child of every branch to this leaf, find the key's place at
  // its end and, when the pair fits, add it there in place, leaving every page above untouched.
  if (!root_ || *root_ != append_->root || root_->checksum != DEFERRED_CHECKSUM) return std::nullopt;
  // The key must be strictly larger. With a last key of 7, a 9 goes on, while 7 (a replacement)
  // and 5 take the full insertion.
  if (types_.compare(key, Bytes(append_->last_key)) <= 0) return std::nullopt;
  BtreePageAllocator& alloc = ctx_->allocator();
  const PageNumber number = append_->leaf;
  if (!alloc.uncommitted(number)) return std::nullopt;
  auto page = alloc.get_page_mut(number);
  if (!page) {
    ctx_->poison();
    return std::unexpected(page.error());
  }
  const Bytes bytes = page->memory();
  if (bytes.empty() || bytes[0] != LEAF) return std::nullopt;
  const Width kw = types_.key_width, vw = types_.value_width;
  const LeafAccessor leaf(bytes, kw, vw);
  const uint64_t n = leaf.num_pairs();
  // Confirms that the leaf still ends with the remembered key; with n = 3 that is the key at index
  // 2.
  if (n == 0 || types_.compare(leaf.key_unchecked(n - 1), Bytes(append_->last_key)) != 0) return std::nullopt;
  if (is_single_large_value(leaf, alloc.get_page_size())) return std::nullopt;
  if (!LeafMutator::sufficient_insert_inplace_space(leaf, number, n, key, value)) return std::nullopt;
  // Index n is one past the last pair, so no existing pair changes its position in the order.
  const uint64_t offset = LeafMutator(page->memory_mut(), kw, vw).insert(n, key, value);
  root_->length += 1;
  // The hint holds while its copy equals the root record, so the copy must follow the new length,
  // for example from 10 to 11, or the next append would lose the shortcut.
  append_->root = *root_;
  append_->last_key.assign(key.begin(), key.end());
  return Inserted{std::nullopt, AccessGuardMutInPlace(std::move(*page), offset, value.size(), ctx_->edits())};
}

std::expected<void, StorageError> BtreeMut::check_fits(uint64_t key_len, uint64_t value_len) const {
  return check_pair_fits_within(key_len, value_len, types_.key_width, types_.value_width,
                                ctx_->allocator().max_node_bytes());
}

// The guard over the new value is dropped with the local result on return, so no editing guard
// from this call outlives it.
std::expected<std::optional<BtreeMut::ValueGuard>, StorageError> BtreeMut::insert(Bytes key, Bytes value) {
  auto r = insert_internal(key, value);
  if (!r) return std::unexpected(r.error());
  return std::move(r->old_value);
}

// Here the previous value is dropped and the writable guard handed out instead. While that guard
// lives, finalize_dirty_checksums refuses to run, so the caller fills the bytes and releases it
// first.
std::expected<AccessGuardMutInPlace, StorageError> BtreeMut::insert_reserve(Bytes key, uint64_t len) {
  std::vector<uint8_t> zeros(len, 0);
  auto r = insert_internal(key, zeros);
  if (!r) return std::unexpected(r.error());
  return std::move(r->inserted_value);
}

}  // namespace vorn::tree_store
