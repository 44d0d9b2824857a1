// Lookups, listing, deletion, staging and flushing of the table tree.
#include "vorn/table_tree.hpp"

#include "vorn/tree_store/btree_entries.hpp"
#include "vorn/tree_store/btree_multimap.hpp"

namespace vorn {

using tree_store::collect_entries;
using tree_store::collect_pages;
using tree_store::OwnedEntry;
using tree_store::RawBtree;
using tree_store::UntypedBtree;
using tree_store::UntypedBtreeMut;

namespace {

// Every page of a table: for a multimap table the outer tree and the subtrees its values name.
std::expected<std::vector<PageNumber>, StorageError> table_pages(const InternalTableDefinition& def,
                                                                 const std::shared_ptr<TransactionalMemory>& mem,
                                                                 ReadHint hint) {
  // A normal table is a single tree, so collecting its pages is enough. The multimap walk below
  // passes the visitor a path for each page, and the last element of that path is the page
  // recorded.
  if (def.kind() != TableKind::Multimap) return collect_pages(def.root(), def.key_width(), def.value_width(), mem, hint);
  std::vector<PageNumber> out;
  if (!def.root()) return out;
  auto r = tree_store::UntypedMultiBtree(def.root(), def.key_width(), def.value_width(), mem, hint)
               .visit_all_pages([&](tree_store::PagePath path) -> std::expected<void, StorageError> {
                 out.push_back(path.back());
                 return {};
               });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Shared by the read and write sides. Each definition is decoded before its kind is compared, so
// one undecodable definition fails the listing of either kind, not just its own.
std::expected<std::vector<std::string>, StorageError> list_in(const std::optional<BtreeHeader>& root,
                                                              const std::shared_ptr<TransactionalMemory>& mem,
                                                              ReadHint hint, TableKind kind) {
  // The table tree is read without fixed key or value widths, while the trees of the tables take
  // their widths from their definitions.
  auto entries = collect_entries(root, std::nullopt, std::nullopt, mem, hint);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (const OwnedEntry& e : *entries) {
    auto def = InternalTableDefinition::from_bytes(e.value);
    if (!def) return std::unexpected(def.error());
    if (def->kind() != kind) continue;
    auto name = Str::from_bytes(e.key);
    if (!name) return std::unexpected(name.error());
    out.emplace_back(*name);
  }
  return out;
}

}  // namespace

// Validity as UTF-8 is the sole rule here; an empty name passes. Names become keys of the table
// tree, and list_in decodes them as Str when listing.
std::expected<void, TableError> check_table_name(std::string_view name) {
  if (is_valid_utf8(as_byte_span(name))) return {};
  return std::unexpected(TableError::invalid_name(name));
}

// --- read side ------------------------------------------------------------------------------------------------

std::expected<TableTree, StorageError> TableTree::open(std::optional<BtreeHeader> root, ReadHint hint,
                                                       std::shared_ptr<const void> guard,
                                                       std::shared_ptr<TransactionalMemory> mem) {
  // The guard and memory are passed on as they are here and moved only in the return below, since
  // both the inner tree and the TableTree need them.
  auto tree = tree_store::BtreeOf<TableNameKey, DefinitionBytes>::open(root, hint, guard, mem);
  if (!tree) return std::unexpected(tree.error());
  return TableTree(root, std::move(*tree), std::move(mem), hint, std::move(guard));
}

// Has three outcomes: an error, an empty optional when the name is absent, or the definition. A
// table of the other kind is an error, not an absence. Key and value types are not compared here;
// get_or_create_table does that with check_match.
std::expected<std::optional<InternalTableDefinition>, TableError> TableTree::get_table_untyped(
    std::string_view name, TableKind kind) const {
  auto found = tree_.get(as_byte_span(name));
  if (!found) return std::unexpected(TableError(std::move(found.error())));
  if (!*found) return std::nullopt;
  auto def = InternalTableDefinition::from_bytes((*found)->bytes());
  if (!def) return std::unexpected(TableError(std::move(def.error())));
  if (auto ok = def->check_match_untyped(kind, name); !ok) return std::unexpected(ok.error());
  return std::move(*def);
}

std::expected<std::vector<std::string>, StorageError> TableTree::list_tables(TableKind kind) const {
  return list_in(root_, mem_, hint_, kind);
}

// Counts the entries of both kinds. Definitions are not decoded, so a damaged one is still counted
// here although list_tables would fail on it.
std::expected<uint64_t, StorageError> TableTree::count_tables() const {
  auto entries = collect_entries(root_, std::nullopt, std::nullopt, mem_, hint_);
  if (!entries) return std::unexpected(entries.error());
  return entries->size();
}

// Visits the table tree's own pages first, then those of each normal table, then those of each
// multimap table. The first error, including one from the visitor, ends the walk.
std::expected<void, StorageError> TableTree::visit_all_pages(const PageVisitor& visitor) const {
  if (auto r = UntypedBtree(root_, std::nullopt, std::nullopt, mem_, hint_).visit_all_pages(visitor); !r) return r;
  for (const TableKind kind : {TableKind::Normal, TableKind::Multimap}) {
    auto names = list_tables(kind);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      // Every listed table is read back through the definition checks a table open makes.
      auto def = get_table_untyped(name, kind);
      if (!def) {
        // A storage error is passed on unchanged. Any other table error becomes a corruption
        // error, because the name and kind were just listed from this same tree and a disagreement
        // means the stored data contradicts itself.
        if (const StorageError* s = def.error().storage()) return std::unexpected(*s);
        return std::unexpected(StorageError::corrupted("Internal corruption: " + std::string(def.error().message())));
      }
      if (!*def)
        return std::unexpected(StorageError::corrupted("Internal corruption: " +
                                                       std::string(TableError::does_not_exist(name).message())));
      if (auto r = visit_table_pages(**def, visitor); !r) return r;
    }
  }
  return {};
}

std::expected<void, StorageError> TableTree::visit_table_pages(const InternalTableDefinition& def,
                                                               const PageVisitor& visitor) const {
  if (def.kind() == TableKind::Multimap)
    return tree_store::UntypedMultiBtree(def.root(), def.key_width(), def.value_width(), mem_, hint_)
        .visit_all_pages(visitor);
  return UntypedBtree(def.root(), def.key_width(), def.value_width(), mem_, hint_).visit_all_pages(visitor);
}

// False means a checksum did not match; an error means the check could not be completed. The first
// of either ends the check.
std::expected<bool, StorageError> TableTree::verify_checksums() const {
  // The table tree is verified before its entries are read, because the roots followed below come
  // out of its pages.
  auto own = RawBtree(root_, std::nullopt, std::nullopt, mem_, hint_).verify_checksum();
  if (!own || !*own) return own;
  auto entries = collect_entries(root_, std::nullopt, std::nullopt, mem_, hint_);
  if (!entries) return std::unexpected(entries.error());
  for (const OwnedEntry& e : *entries) {
    auto def = InternalTableDefinition::from_bytes(e.value);
    if (!def) return std::unexpected(def.error());
    // A table without a root has no pages to verify.
    if (!def->root()) continue;
    if (def->kind() == TableKind::Multimap) {
      auto ok = tree_store::UntypedMultiBtree(def->root(), def->key_width(), def->value_width(), mem_, hint_)
                    .verify_checksum();
      if (!ok || !*ok) return ok;
      continue;
    }
    auto ok = RawBtree(def->root(), def->key_width(), def->value_width(), mem_, hint_).verify_checksum();
    if (!ok || !*ok) return ok;
  }
  return true;
}

// --- write side -----------------------------------------------------------------------------------------------

TableTreeMut::TableTreeMut(std::optional<BtreeHeader> root, std::shared_ptr<const void> guard,
                           std::shared_ptr<WriteContext> ctx, std::shared_ptr<FreedPageList> freed)
    : tree_(root, ctx, freed, guard), guard_(std::move(guard)), ctx_(std::move(ctx)), freed_(std::move(freed)) {}

// Opens a read view on the current root of the tree being written, so definitions inserted earlier
// in this transaction are visible. Roots that are only staged are not in it; apply_staged adds
// those. A poisoned context is refused before any page is read.
std::expected<TableTree, StorageError> TableTreeMut::current_view() const {
  if (ctx_->poisoned()) return std::unexpected(WriteContext::poisoned_error());
  return TableTree::open(tree_.root(), ReadHint::MaybeDirty, guard_, ctx_->memory());
}

// Overlays a staged root and length on a definition read from the tree. Only the caller's copy
// changes; nothing is written until the flush.
void TableTreeMut::apply_staged(std::string_view name, InternalTableDefinition& def) const {
  if (auto it = pending_.find(name); it != pending_.end()) {
    def.set_root(it->second.root);
    def.set_length(it->second.length);
  }
}

// Returns the root and length to open the table with, staged ones included. A new table gets its
// definition inserted at once, with no root and length 0, because flush_table_root_updates expects
// to find a definition for each staged name.
std::expected<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError> TableTreeMut::get_or_create_table(
    std::string_view name, TableKind kind, const TableTypes& types) {
  if (auto ok = check_table_name(name); !ok) return std::unexpected(std::move(ok.error()));
  auto def = get_table_untyped(name, kind);
  if (!def) return std::unexpected(std::move(def.error()));
  if (*def) {
    // The lookup above compared only the kind, so the key and value types are checked here before
    // the root is handed out.
    if (auto ok = (*def)->check_match(kind, name, types); !ok) return std::unexpected(std::move(ok.error()));
    return std::pair{(*def)->root(), (*def)->length()};
  }
  auto fresh = InternalTableDefinition::create(kind, std::nullopt, 0, types);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (auto r = insert_definition(name, *fresh); !r) return std::unexpected(TableError(std::move(r.error())));
  return std::pair{std::optional<BtreeHeader>{}, uint64_t{0}};
}

std::expected<std::optional<InternalTableDefinition>, TableError> TableTreeMut::get_table_untyped(
    std::string_view name, TableKind kind) const {
  auto view = current_view();
  if (!view) return std::unexpected(TableError(std::move(view.error())));
  auto def = view->get_table_untyped(name, kind);
  if (def && *def) apply_staged(name, **def);
  return def;
}

// Used both for a new table and for rewriting an existing definition at flush. The encoded bytes
// are held in a local so they outlive the insert that reads them.
std::expected<void, StorageError> TableTreeMut::insert_definition(std::string_view name,
                                                                  const InternalTableDefinition& def) {
  const auto bytes = def.as_bytes();
  auto r = tree_.insert(as_byte_span(name), bytes);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Staged updates change only roots and lengths, never names or kinds, so the stored definitions
// are enough for a listing.
std::expected<std::vector<std::string>, StorageError> TableTreeMut::list_tables(TableKind kind) const {
  if (ctx_->poisoned()) return std::unexpected(WriteContext::poisoned_error());
  return list_in(tree_.root(), ctx_->memory(), ReadHint::MaybeDirty, kind);
}

std::expected<bool, TableError> TableTreeMut::delete_table(std::string_view name, TableKind kind) {
  // This lookup includes staged changes, so the pages listed below belong to the table's latest
  // root rather than the one last written to the table tree.
  auto def = get_table_untyped(name, kind);
  if (!def) return std::unexpected(std::move(def.error()));
  if (!*def) return false;
  // Every page is listed (each read checked) before the definition goes, and freed only after: a damaged page
  // fails the drop with nothing removed or freed.
  auto pages = table_pages(**def, ctx_->memory(), ReadHint::MaybeDirty);
  if (!pages) return std::unexpected(TableError(std::move(pages.error())));
  const std::string key(name);
  {
    auto removed = tree_.remove(as_byte_span(name));
    if (!removed) return std::unexpected(TableError(std::move(removed.error())));
  }
  // A staged update left behind would make the flush look up a definition that no longer exists
  // and report corruption.
  pending_.erase(key);
  // The freed list is shared, so its mutex is held for the whole loop that passes it to
  // conditional_free.
  std::lock_guard g(freed_->mutex);
  for (const PageNumber& p : *pages) ctx_->allocator().conditional_free(p, freed_->pages, ctx_->tracker());
  return true;
}

// Records the update in memory only; a later call for the same name replaces the earlier one.
// Whether the root page is uncommitted is noted now, and the flush uses that to decide if the
// table can be skipped.
void TableTreeMut::stage_update_table_root(std::string_view name, std::optional<BtreeHeader> root, uint64_t length) {
  const bool dirty = root && ctx_->allocator().uncommitted(root->root);
  pending_.insert_or_assign(std::string(name), StagedTableRoot{root, length, dirty});
}

// Without its staged entry the table is seen again with the root and length stored in the table
// tree. A name with nothing staged is left alone.
void TableTreeMut::clear_pending_table_update(std::string_view name) {
  if (auto it = pending_.find(name); it != pending_.end()) pending_.erase(it);
}

// For each staged table, reads the stored definition again, computes checksums if the root is
// uncommitted, and writes the definition back with the new root and length. Checksums must come
// first, since the root header stored in the definition carries one.
std::expected<void, StorageError> TableTreeMut::flush_table_root_updates() {
  // Empties pending_ before any work, so after an early error return the remaining updates are no
  // longer staged and a second call would not retry them.
  auto staged = std::exchange(pending_, {});
  for (auto& [name, update] : staged) {
    std::optional<InternalTableDefinition> def;
    {
      // The block ends the lookup before insert_definition changes the same tree; only the decoded
      // copy in `def` is used afterwards.
      auto stored = tree_.get(as_byte_span(name));
      if (!stored) return std::unexpected(stored.error());
      // The definition was found or inserted when the table was opened; a lookup that misses it now means the
      // table tree's pages do not hold what they should (damaged bytes), which is an error, not a broken invariant.
      if (!*stored) return std::unexpected(StorageError::corrupted("Table tree lost the definition of table " + name));
      auto decoded = InternalTableDefinition::from_bytes((*stored)->bytes());
      if (!decoded) return std::unexpected(decoded.error());
      def = std::move(*decoded);
    }
    // A table that was opened but not changed has a committed root equal to the stored one, and is
    // skipped without rewriting its definition. A root that was uncommitted when staged is not
    // skipped even if the headers are equal.
    if (!update.root_dirty && update.root == def->root()) continue;
    std::optional<BtreeHeader> root = update.root;
    // A committed root, or no root at all, needs no new checksums. A table emptied down to no root
    // goes straight to the write at the end of the loop.
    if (root && ctx_->allocator().uncommitted(root->root)) {
      // Checksums are refused while an edit is still live. Nothing has been finalized for this
      // table yet, so this return does not poison the context, unlike the failures below.
      if (auto none = ctx_->edits().ensure_none_live(); !none) return std::unexpected(none.error());
      if (def->kind() == TableKind::Multimap) {
        // Finalizing a multimap covers the subtrees too and gives back a whole header, which
        // replaces the staged one. The normal branch below replaces only the checksum.
        auto fin = tree_store::finalize_tree_and_subtree_checksums(root, def->key_width(), def->value_width(), *ctx_);
        if (!fin) {
          ctx_->poison();
          return std::unexpected(fin.error());
        }
        root = *fin;
        def->set_root(root);
        def->set_length(update.length);
        if (auto r = insert_definition(name, *def); !r) return r;
        continue;
      }
      UntypedBtreeMut view(root, def->key_width(), def->value_width(), *ctx_);
      auto sum = view.finalize_dirty_checksums_helper(root->root);
      if (!sum) {
        // A failure here can leave some pages finalized and others not, so the context is
        // poisoned; current_view and list_tables then refuse to go on.
        ctx_->poison();
        return std::unexpected(sum.error());
      }
      root->checksum = *sum;
    }
    def->set_root(root);
    def->set_length(update.length);
    if (auto r = insert_definition(name, *def); !r) return r;
  }
  return {};
}

// The order matters: flushing the table roots writes definitions into the table tree, so that tree
// can be finalized only afterwards. On success the result carries the final root, the pages
// allocated and the pages freed.
std::expected<FlushedTableTree, StorageError> TableTreeMut::flush_and_close() {
  auto flushed = flush_table_root_updates();
  // Starts as an error so that it holds something when the flush fails. That value is not
  // returned, because the flush error is checked first.
  std::expected<std::optional<BtreeHeader>, StorageError> root =
      std::unexpected(StorageError(StorageError::PreviousIo));
  if (flushed) root = tree_.finalize_dirty_checksums();
  // The tracker is closed before any error is looked at, so it happens on the failing paths too.
  // Errors are then reported in the order flush, tree root, tracker.
  auto allocated = ctx_->tracker().close();
  if (!flushed) return std::unexpected(flushed.error());
  if (!root) return std::unexpected(root.error());
  if (!allocated) return std::unexpected(allocated.error());
  FlushedTableTree out{*root, std::move(*allocated), {}};
  std::lock_guard g(freed_->mutex);
  // Hands the freed pages to the caller and leaves the shared list empty, under its mutex. The
  // error returns above leave the list as it was.
  out.freed = std::exchange(freed_->pages, {});
  return out;
}

// Drops the staged roots without writing them and closes the tracker. The tracker's result is
// discarded, as this function has no way to report it.
void TableTreeMut::clear_root_updates_and_close() {
  pending_.clear();
  (void)ctx_->tracker().close();
}

}  // namespace vorn
