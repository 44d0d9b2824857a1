// Normal tables over bytes: the writable tree of a write transaction's table, the read-only tree of a snapshot,
// their ranges and the extract-if pass.
#include "vorn/table_core.hpp"

#include <exception>
#include <string>

#include "vorn/table_core_detail.hpp"
#include "vorn/transactions.hpp"
#include "vorn/tree_store/btree_extract_if.hpp"
#include "vorn/tree_store/btree_mut_cursor.hpp"

namespace vorn {

// The view is taken before the shared pointer is moved. Moving the pointer hands over ownership
// but leaves the vector's buffer where it is, so the view stays valid for as long as the guard
// holds the owner.
BytesGuard BytesGuard::copied(Bytes bytes) {
  auto own = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  const Bytes view(*own);
  return BytesGuard(std::move(own), view);
}

namespace table_core {

// Splits a tree guard into its owner and the bytes it covers, then joins them again as the public
// guard type. The tree guard is used up, and the bytes live on through the owner.
BytesGuard shared_guard(tree_store::AccessGuard&& guard) {
  auto [owner, bytes] = std::move(guard).share();
  return BytesGuard(std::move(owner), bytes);
}

// Has three results: an error, an empty optional when the table is absent, or a definition that
// matches the kind, name and types asked for. An absent table returns before types is looked at,
// so a failed type description is reported only for a table that exists.
std::expected<std::optional<InternalTableDefinition>, TableError> checked_definition(
    const TableTree& tables, std::string_view name, TableKind kind, const TypesOrError& types) {
  auto def = tables.get_table_untyped(name, kind);
  if (!def || !*def) return def;
  // Without usable types the stored definition is still checked for kind first, so a table of the
  // wrong kind reports that mismatch rather than the type error.
  if (!types) {
    if (auto ok = (*def)->check_match_untyped(kind, name); !ok) return std::unexpected(ok.error());
    return std::unexpected(TableError(types.error()));
  }
  if (auto ok = (*def)->check_match(kind, name, *types); !ok) return std::unexpected(ok.error());
  return def;
}

// --- ranges -----------------------------------------------------------------------------------------------------

struct EntryRange::Impl {
  tree_store::BtreeCursorRange inner;
  std::shared_ptr<const void> keep_alive;  // the read snapshot, for a read transaction's range
  // Set by the first failed step and never cleared. From then on a step from either end returns
  // PreviousIo without touching the cursor, so a caller cannot read on past a damaged entry.
  bool failed = false;

  // Both directions share this body and the one cursor. Reaching the end gives an empty optional
  // and does not set failed.
  EntryStep step(bool front) {
    if (failed) return std::unexpected(StorageError(StorageErrorKind::PreviousIo));
    auto e = front ? inner.next() : inner.next_back();
    if (!e) {
      failed = true;
      return std::unexpected(std::move(e.error()));
    }
    if (!*e) return std::nullopt;
    auto& entry = **e;
    const Bytes page = entry.page.memory();
    const auto [ks, ke] = entry.key_range;
    const auto [vs, ve] = entry.value_range;
    // The offsets come from the page, so they are checked before slicing. Start must not exceed
    // end, or the unsigned subtraction below would wrap, and end must lie within the page. In a
    // page of 4096 bytes a key range of 10 to 14 gives subspan(10, 4), while a value range of 14
    // to 5000 is reported as corruption.
    if (ks > ke || ke > page.size() || vs > ve || ve > page.size()) {
      failed = true;
      return std::unexpected(tree_store::leaf_corrupted(entry.page.get_page_number(), "entry outside the page"));
    }
    // The key shares the entry's page; the value takes the handle over.
    BytesGuard key(entry.page.mem, page.subspan(ks, ke - ks));
    // Must come after the key guard, which copies the handle that this line moves away.
    BytesGuard value(std::move(entry.page.mem), page.subspan(vs, ve - vs));
    return Entry(std::move(key), std::move(value));
  }
};

EntryRange::EntryRange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryRange::EntryRange(EntryRange&&) noexcept = default;
EntryRange& EntryRange::operator=(EntryRange&&) noexcept = default;
// Defaulted here rather than in the class, because unique_ptr needs the complete Impl to delete
// it.
EntryRange::~EntryRange() = default;
EntryStep EntryRange::next() { return impl_->step(true); }
EntryStep EntryRange::next_back() { return impl_->step(false); }

struct EntryExtract::Impl {
  Impl(tree_store::RangeMut range, ExtractPredicate pred, tree_store::WriteContext& ctx)
      : inner(std::move(range), std::move(pred), ctx) {}
  tree_store::extract_if::BtreeExtractIf inner;
};

EntryExtract::EntryExtract(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryExtract::EntryExtract(EntryExtract&&) noexcept = default;
EntryExtract& EntryExtract::operator=(EntryExtract&&) noexcept = default;
EntryExtract::~EntryExtract() = default;

// Key and value become separate guards, so a caller may keep one and drop the other.
EntryStep EntryExtract::next() {
  auto r = impl_->inner.next();
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::nullopt;
  return Entry(shared_guard(std::move((*r)->first)), shared_guard(std::move((*r)->second)));
}
std::expected<void, StorageError> EntryExtract::close() { return impl_->inner.close(); }

// --- writable tree ----------------------------------------------------------------------------------------------

// The handle's registration in the transaction and its tree. Dropping it stages the tree's root.
struct WritableTree::State {
  State(OpenTree opened, const TreeTypes& types)
      : reg(std::move(opened)), tree(types, reg.root(), reg.context(), reg.freed(), reg.guard()) {}
  // A copy would close the same registration a second time from its own destructor.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Runs while both members are still alive, so the final root and length can be read from the
  // tree and handed to the registration.
  ~State() { reg.close(tree.root(), len()); }
  uint64_t len() const { return tree.root() ? tree.root()->length : 0; }

  // An exception of a caller-supplied type never leaves the engine; the transaction is poisoned.
  template <class Fn>
  auto guarded(Fn&& f) -> std::invoke_result_t<Fn> {
    // A transaction that is no longer usable is refused before the operation touches the tree.
    if (auto ok = reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    try {
      return f();
    } catch (const std::exception& e) {
      // An exception can surface halfway through an operation, so the whole transaction is given
      // up instead of relying on the tree's state. Lookups pass through here as well, so a throw
      // during get also poisons it.
      reg.transaction().poison();
      return std::unexpected(StorageError::backend(base::AnyError(std::string("table operation failed: ") + e.what())));
    } catch (...) {
      reg.transaction().poison();
      return std::unexpected(StorageError::backend(base::AnyError("table operation failed")));
    }
  }

  // Must be declared before tree. Members are initialised in this order, and the tree is built
  // from the registration's root, context, freed list and guard.
  OpenTree reg;
  tree_store::BtreeMut tree;
};

std::expected<WritableTree, TableError> WritableTree::open(WriteTransaction& txn, std::string_view name,
                                                           const TableTypes& types, const TreeTypes& tree_types,
                                                           SourceLocation at) {
  auto opened = txn.open_tree(name, TableKind::Normal, types, std::move(at));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return WritableTree(std::make_unique<State>(std::move(*opened), tree_types));
}

WritableTree::WritableTree(std::unique_ptr<State> s) : s_(std::move(s)) {}
WritableTree::WritableTree(WritableTree&&) noexcept = default;
// Assigning over a live handle destroys its State, which closes the table it held. The moved-from
// handle is left null, so each registration is closed once.
WritableTree& WritableTree::operator=(WritableTree&&) noexcept = default;
WritableTree::~WritableTree() = default;

std::expected<void, StorageError> WritableTree::usable() const { return s_->reg.usable(); }

using MaybeGuard = std::expected<std::optional<BytesGuard>, StorageError>;

// Returns the value that was replaced, or an empty optional when the tree reports none.
MaybeGuard WritableTree::insert(Bytes key, Bytes value) {
  return s_->guarded([&]() -> MaybeGuard {
    auto r = s_->tree.insert(key, value);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return shared_guard(std::move(**r));
  });
}

MaybeGuard WritableTree::get(Bytes key) const {
  return s_->guarded([&]() -> MaybeGuard {
    auto r = s_->tree.get(key);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return shared_guard(std::move(**r));
  });
}

// Unlike get and insert, this returns detached bytes. The pair has left its leaf by the time the
// call returns, however long the caller keeps the result.
MaybeGuard WritableTree::remove(Bytes key) {
  return s_->guarded([&]() -> MaybeGuard {
    auto r = s_->tree.remove(key);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    // The in-place guard takes the pair out of its leaf when released: keep a copy and release it now.
    BytesGuard copy = BytesGuard::copied((*r)->bytes());
    r->reset();
    return copy;
  });
}

std::expected<EntryRange, StorageError> WritableTree::range(Bound start, Bound end) const {
  if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
  auto r = s_->tree.range(std::move(start), std::move(end));
  if (!r) return std::unexpected(std::move(r.error()));
  // The null keep_alive is deliberate: a write transaction's range has no read snapshot to hold.
  return EntryRange(std::make_unique<EntryRange::Impl>(EntryRange::Impl{std::move(*r), nullptr}));
}

// Only sets up the pass. Entries are drawn one at a time through next() on the result, working on
// this handle's own tree and its write context.
std::expected<EntryExtract, StorageError> WritableTree::extract_from_if(Bound start, Bound end,
                                                                        ExtractPredicate pred) {
  if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
  auto& t = s_->tree;
  return EntryExtract(std::make_unique<EntryExtract::Impl>(
      tree_store::RangeMut(tree_store::cursor_tree_of(t), std::move(start), std::move(end)), std::move(pred),
      t.context()));
}

uint64_t WritableTree::len() const { return s_->len(); }

std::expected<bool, StorageError> WritableTree::is_empty() const {
  if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
  auto t = s_->tree.read_tree();
  if (!t) return std::unexpected(t.error());
  // A tree without a root and a root whose length is 0 both count as empty.
  return !t->root() || t->root()->length == 0;
}

// --- read-only tree ---------------------------------------------------------------------------------------------

struct ReadableTree::State {
  std::string name;
  tree_store::Btree tree;
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<const void> guard;
  std::shared_ptr<const tree_store::PageSource> source;  // shared by the ranges of this table
};

std::expected<ReadableTree, TableError> ReadableTree::open(const ReadTransaction& txn, std::string_view name,
                                                           const TypesOrError& types, const TreeTypes& tree_types) {
  const TableTree& tt = txn.table_tree();
  auto def = checked_definition(tt, name, TableKind::Normal, types);
  if (!def) return std::unexpected(std::move(def.error()));
  // checked_definition leaves absence as an empty optional; for a reader it is an error, since
  // opening here cannot create the table.
  if (!*def) return std::unexpected(TableError::does_not_exist(name));
  auto tree = tree_store::Btree::open(tree_types, (*def)->root(), ReadHint::Committed, tt.guard(), tt.memory());
  if (!tree) return std::unexpected(TableError(std::move(tree.error())));
  std::shared_ptr<const tree_store::PageSource> source;
  // Reads the root page from the tree, so it has to run before the tree is moved into State. An
  // empty table has no root to pin and uses the plain page source.
  if (tree->root_page()) source = std::make_shared<tree_store::PinnedRootPageSource>(*tree->root_page(), tt.memory());
  else source = tree_store::page_source(tt.memory());
  return ReadableTree(std::make_unique<State>(State{std::string(name), std::move(*tree), tt.memory(), tt.guard(),
                                                    std::move(source)}));
}

ReadableTree::ReadableTree(std::unique_ptr<State> s) : s_(std::move(s)) {}
ReadableTree::ReadableTree(ReadableTree&&) noexcept = default;
ReadableTree& ReadableTree::operator=(ReadableTree&&) noexcept = default;
ReadableTree::~ReadableTree() = default;

// There is no write transaction to poison here, so a standard exception simply becomes a storage
// error.
MaybeGuard ReadableTree::get(Bytes key) const {
  try {
    auto r = s_->tree.get(key);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return shared_guard(std::move(**r));
  } catch (const std::exception& e) {
    return std::unexpected(StorageError::backend(base::AnyError(std::string("table read failed: ") + e.what())));
  }
}

std::expected<EntryRange, StorageError> ReadableTree::range(Bound start, Bound end) const {
  std::optional<tree_store::PageNumber> root;
  // Stays empty for a table without a root, and the cursor is then built with no page to start
  // from. The range takes its own shares of the page source and the snapshot guard, so those
  // remain held after this table is dropped.
  if (s_->tree.root()) root = s_->tree.root()->root;
  return EntryRange(std::make_unique<EntryRange::Impl>(
      EntryRange::Impl{tree_store::BtreeCursorRange::from_bounds(s_->tree.types(), std::move(start), std::move(end),
                                                                 root, s_->source, ReadHint::Committed),
                       s_->guard}));
}

// Taken from the root header, so no pages are walked; a missing root means 0.
uint64_t ReadableTree::len() const { return s_->tree.root() ? s_->tree.root()->length : 0; }
const std::string& ReadableTree::name() const { return s_->name; }

}  // namespace table_core
}  // namespace vorn
