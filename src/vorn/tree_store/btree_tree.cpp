// Read-only trees: checked page opening, the untyped page walk and checksum verification.
#include "vorn/tree_store/btree_tree.hpp"

#include "vorn/tree_store/btree_page_source.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorn::tree_store {

namespace {

// Descends trees from a root record, carrying the checksum that a parent records down to the read
// of its child. The walk, the last-entry descent and a lookup that misses the cache read through
// read_checked_page, which hands the sum to the memory layer with a callback. Verification reads
// without the callback and compares the sums itself, so that a mismatch becomes false and not an
// error. The walk and the verification recurse over a shared path vector, while lookup and last
// entry loop down a single path. A child number is used together with the sum found at the same
// index.
std::expected<void, StorageError> check_recorded_page(const void* ctx, Bytes bytes) {
  const auto& e = *static_cast<const RecordedPage*>(ctx);
  auto type = page_type_from(bytes, e.number);
  if (!type) return std::unexpected(type.error());
  // The type byte picks the checksum routine. Either routine can fail, so a page too damaged to be
  // summed returns that error and not the mismatch below.
  auto sum = *type == PageType::Leaf ? leaf_checksum(bytes, e.number, e.fixed_key, e.fixed_value)
                                     : branch_checksum(bytes, e.number, e.fixed_key);
  if (!sum) return std::unexpected(sum.error());
  if (*sum != e.checksum)
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page {} does not match the checksum its parent records", e.number.to_string())));
  return {};
}

// Requests the cache lines that the binary search over a page's fixed-width keys will read, so that their misses
// overlap instead of following one another. Reads only the count; touches nothing outside the page.
void prefetch_searched_keys(Bytes page, PageType type, Width fixed_key, Width fixed_value) {
  // Only fixed-width keys can be located from the count alone, and reading the count needs the
  // first 4 bytes.
  if (!fixed_key || page.size() < 4) return;
  const uint64_t n = load_u16(page.data() + 2);
  const uint64_t start =
      type == PageType::Branch ? 32 + 24 * n : 4 + (fixed_value ? 0 : 4 * n);
  constexpr uint64_t LINE = 64, MOST = 2048;
  // The count is not verified yet, so the page size bounds the range as well. A leaf of 500 pairs
  // with 8-byte keys and fixed values in 4096 bytes gives 4 to 2052, where the cap ends it, and 33
  // lines are requested.
  const uint64_t end = std::min({start + n * *fixed_key, uint64_t{page.size()}, start + MOST});
  for (uint64_t at = start & ~(LINE - 1); at < end; at += LINE) __builtin_prefetch(page.data() + at, 0, 3);
}

}  // namespace

// The check keeps a pointer to the record, not a copy, so the record must outlive each use of the
// check.
page_store::ReadCheck recorded_page_check(const RecordedPage& page) {
  return page_store::ReadCheck{&check_recorded_page, &page};
}

std::expected<PageImpl, StorageError> read_checked_page(const TransactionalMemory& mem, PageNumber number,
                                                        ReadHint hint, std::optional<Checksum> expected,
                                                        Width fixed_key, Width fixed_value) {
  // A page of the running write transaction has no checksum yet. A committed read never meets one, so there the
  // placeholder is checked (and fails) like any other value a damaged parent could hold.
  if (!expected || (hint == ReadHint::MaybeDirty && *expected == DEFERRED_CHECKSUM)) return mem.get_page(number, hint);
  const RecordedPage e{number, *expected, fixed_key, fixed_value};
  return mem.get_page(number, hint, recorded_page_check(e));
}

StorageError depth_exceeded() { return StorageError::corrupted("Btree exceeded maximum depth"); }
StorageError cycle_detected() { return StorageError::corrupted("Cycle detected in Btree pages"); }

std::expected<LeafAccessor, StorageError> open_leaf(const PageImpl& page, Width fixed_key, Width fixed_value) {
  return LeafAccessor::open(page.memory(), page.get_page_number(), fixed_key, fixed_value);
}

std::expected<BranchAccessor, StorageError> open_branch(const PageImpl& page, Width fixed_key) {
  return BranchAccessor::open(page.memory(), page.get_page_number(), fixed_key);
}

// Two full regions of 1000 pages and a trailing one of 500, all of 4096 bytes, give 2500 for that
// page size. A page size of 0 gives 0, which makes verification of a non-empty tree return false.
uint64_t data_page_budget(const page_store::DatabaseLayout& layout, uint64_t page_size) {
  const auto& full = layout.full_region_layout;
  uint64_t bytes = uint64_t{layout.num_full_regions} * full.num_pages * full.page_size;
  if (layout.trailing_region) bytes += uint64_t{layout.trailing_region->num_pages} * layout.trailing_region->page_size;
  return page_size ? bytes / page_size : 0;
}

// --- page walk ------------------------------------------------------------------------------------------------

std::expected<void, StorageError> UntypedBtree::visit_all_pages(const PageVisitor& visitor) const {
  return visit_read_pages([&](PagePath path, const PageImpl&) { return visitor(path); });
}

std::expected<void, StorageError> UntypedBtree::visit_read_pages(const ReadPageVisitor& visitor) const {
  if (!root_) return {};
  std::vector<PageNumber> path{root_->root};
  return visit_pages_helper(path, root_->checksum, visitor);
}

std::expected<void, StorageError> UntypedBtree::visit_pages_helper(std::vector<PageNumber>& path, Checksum expected,
                                                                   const ReadPageVisitor& visitor) const {
  // The path already includes the page about to be read, so 128 pages pass and the 129th is
  // refused before its read.
  if (path.size() > MAX_DEPTH) return std::unexpected(depth_exceeded());
  auto page = read_checked_page(*mem_, path.back(), hint_, expected, fixed_key_, fixed_value_);
  if (!page) return std::unexpected(page.error());
  if (auto r = visitor(path, *page); !r) return r;
  auto type = page_type_from(*page);
  if (!type) return std::unexpected(type.error());
  if (*type == PageType::Leaf) return {};
  auto branch = open_branch(*page, fixed_key_);
  if (!branch) return std::unexpected(branch.error());
  for (uint64_t i = 0; i < branch->count_children(); ++i) {
    auto child = branch->child_page(i);
    auto sum = branch->child_checksum(i);
    if (!child || !sum) return std::unexpected(branch_corrupted(page->get_page_number(), "child outside the page"));
    // Only the pages on the current path are compared, which is enough to stop a loop; a page
    // under two different parents is visited once for each.
    if (std::find(path.begin(), path.end(), *child) != path.end()) return std::unexpected(cycle_detected());
    path.push_back(*child);
    auto r = visit_pages_helper(path, *sum, visitor);
    // The path is shared by the whole recursion, so the child comes off before a failure is
    // returned too.
    path.pop_back();
    if (!r) return r;
  }
  return {};
}

// --- checksum verification -----------------------------------------------------------------------------------

std::expected<bool, StorageError> RawBtree::verify_checksum() const {
  if (!root_) return true;
  uint64_t budget = data_page_budget(mem_->get_layout(), mem_->get_page_size());
  std::vector<PageNumber> path;
  return verify_checksum_helper(root_->root, root_->checksum, path, budget);
}

std::expected<bool, StorageError> RawBtree::verify_checksum_helper(PageNumber number, Checksum expected,
                                                                   std::vector<PageNumber>& path,
                                                                   uint64_t& budget) const {
  // The page is not on the path yet, hence >= here for the same limit of 128.
  if (path.size() >= MAX_DEPTH) return false;
  if (std::find(path.begin(), path.end(), number) != path.end()) return false;
  // The depth and cycle checks let branches share children, so a damaged file could make the
  // number of visits double at each level. The budget is shared by the whole recursion and ends
  // that.
  if (budget == 0) return false;
  --budget;
  path.push_back(number);
  auto page = mem_->get_page(number, hint_);
  if (!page) return std::unexpected(page.error());
  const Bytes bytes = page->memory();
  if (bytes.empty()) return false;
  if (bytes[0] == LEAF) {
    auto sum = leaf_checksum(*page, fixed_key_, fixed_value_);
    if (!sum || *sum != expected) return false;
  } else if (bytes[0] == BRANCH) {
    auto sum = branch_checksum(*page, fixed_key_);
    if (!sum || *sum != expected) return false;
    // The children are followed only after this page's own sum has matched.
    auto branch = open_branch(*page, fixed_key_);
    if (!branch) return false;
    for (uint64_t i = 0; i < branch->count_children(); ++i) {
      auto child = branch->child_page(i);
      auto child_sum = branch->child_checksum(i);
      if (!child || !child_sum) return false;
      auto ok = verify_checksum_helper(*child, *child_sum, path, budget);
      if (!ok || !*ok) return ok;
    }
  } else {
    return false;
  }
  // Only success takes the page off the path; a false or an error ends the whole verification, so
  // the path is not used again.
  path.pop_back();
  return true;
}

void Btree::GetStep::visit_cached(void* ctx, Bytes bytes, const page_store::PageBytes& owner) {
  visit_page(*static_cast<GetStep*>(ctx), bytes, owner);
}

// One call either sets done and result, or leaves the next child and its recorded sum in st. It
// does not advance st.number; get does that before the next visit.
template <class Owner>
void Btree::visit_page(GetStep& st, Bytes bytes, const Owner& owner) {
  auto finish = [&](auto r) {
    st.result.emplace(std::move(r));
    st.done = true;
  };
  auto type = page_type_from(bytes, st.number);
  if (!type) return finish(std::unexpected(type.error()));
  prefetch_searched_keys(bytes, *type, st.types->key_width, st.types->value_width);
  if (*type == PageType::Branch) {
    auto branch = BranchAccessor::open(bytes, st.number, st.types->key_width);
    if (!branch) return finish(std::unexpected(branch.error()));
    const auto [index, child] = branch->child_for_key(st.types->compare, st.key);
    auto sum = branch->child_checksum(index);
    if (!sum) return finish(std::unexpected(branch_corrupted(st.number, "child outside the page")));
    st.child = child;
    st.child_checksum = *sum;
    return;
  }
  // A found value takes a reference on the page's buffer: its count (beside the vector in one allocation) is
  // requested now so that its miss overlaps the search's.
  if (const auto* held = owner.get()) {
    // Write intent, because taking a reference changes the count. The second address lies two
    // pointers earlier, and a prefetch of a wrong address costs no more than a wasted request.
    __builtin_prefetch(held, 1, 3);
    __builtin_prefetch(reinterpret_cast<const char*>(held) - sizeof(void*) * 2, 1, 3);
  }
  auto leaf = LeafAccessor::open(bytes, st.number, st.types->key_width, st.types->value_width);
  if (!leaf) return finish(std::unexpected(leaf.error()));
  auto [index, found] = leaf->position(st.types->compare, st.key);
  // An absent key is a successful answer without a value, not an error.
  if (!found) return finish(std::optional<ValueGuard>());
  auto range = leaf->value_range(index);
  if (!range) return finish(std::unexpected(leaf_corrupted(st.number, "value range outside the page")));
  // The guard gets its own copy of owner, which keeps the buffer alive after the visit ends.
  finish(std::optional<ValueGuard>(ValueGuard::from_range(PageImpl{st.number, owner}, *range)));
}

std::expected<std::optional<Btree::ValueGuard>, StorageError> Btree::get(Bytes key) const {
  if (!cached_root_) return std::nullopt;
  // Branches are searched in place: a committed page the read cache holds is visited under its stripe's lock
  // without a handle on it. Only the leaf's handle is taken, for the guard of a found value.
  GetStep st{&types_, key, cached_root_->page_number};
  // A root that is a leaf answers here, and the loop does not run.
  visit_page(st, cached_root_->memory(), cached_root_->mem);
  uint64_t depth = 1;  // pages on the path so far, the current one included
  while (!st.done) {
    st.number = st.child;
    bool visited = false;
    if (hint_ == ReadHint::Committed) {
      auto v = mem_->visit_cached_committed(st.number, &GetStep::visit_cached, &st);
      if (!v) return std::unexpected(v.error());
      visited = *v;
    }
    if (!visited) {
      // The cache did not visit the page, so st still holds the sum that the previous step took
      // from the parent.
      auto next = read_checked_page(*mem_, st.number, hint_, st.child_checksum, types_.key_width, types_.value_width);
      if (!next) return std::unexpected(next.error());
      if (++depth > MAX_DEPTH) return std::unexpected(depth_exceeded());
      visit_page(st, next->memory(), next->mem);
    } else if (++depth > MAX_DEPTH) {
      // The cached page was visited before the depth was counted, so an answer from the 129th page
      // is dropped for the error.
      return std::unexpected(depth_exceeded());
    }
  }
  return std::move(*st.result);
}

std::expected<std::optional<std::pair<Btree::KeyGuard, Btree::ValueGuard>>, StorageError> Btree::last() const {
  if (!cached_root_) return std::nullopt;
  return last_helper(*cached_root_, 0);
}

std::expected<std::optional<std::pair<Btree::KeyGuard, Btree::ValueGuard>>, StorageError> Btree::last_helper(PageImpl page,
                                                                                        uint64_t depth) const {
  for (;;) {
    if (depth > MAX_DEPTH) return std::unexpected(depth_exceeded());
    auto type = page_type_from(page);
    if (!type) return std::unexpected(type.error());
    if (*type == PageType::Leaf) break;
    auto branch = open_branch(page, types_.key_width);
    if (!branch) return std::unexpected(branch.error());
    // A branch has one child more than keys, so num_keys() is the index of the last child, where
    // the greatest keys are.
    auto child = branch->child_page(branch->num_keys());
    auto sum = branch->child_checksum(branch->num_keys());
    if (!child || !sum)
      return std::unexpected(branch_corrupted(page.get_page_number(), "last child outside the page"));
    auto next = read_checked_page(*mem_, *child, hint_, *sum, types_.key_width, types_.value_width);
    if (!next) return std::unexpected(next.error());
    page = std::move(*next);
    ++depth;
  }
  auto leaf = open_leaf(page, types_.key_width, types_.value_width);
  if (!leaf) return std::unexpected(leaf.error());
  // open_leaf refuses a leaf with no pairs, so the subtraction cannot wrap.
  auto r = leaf->entry_ranges(leaf->num_pairs() - 1);
  if (!r) return std::unexpected(leaf_corrupted(page.get_page_number(), "last entry outside the page"));
  return std::pair<KeyGuard, ValueGuard>(KeyGuard::from_range(page, {r->key_start, r->key_end}),
                                         ValueGuard::from_range(page, {r->value_start, r->value_end}));
}

}  // namespace vorn::tree_store
