// The directory of tables: a tree from table name to stored definition. TableTree reads one committed root;
// TableTreeMut belongs to a write transaction, creates and deletes definitions at once (copy-on-write) and keeps
// the roots of closed tables staged until commit writes them into their definitions.
//
// Not synchronised: a TableTreeMut is used under the mutex of the namespace that holds it. The freed-page list
// and the write context (allocator, page tracker, poison flag) are shared with the transaction's other trees.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/btree_types.hpp"
#include "vorn/error.hpp"
#include "vorn/table_definition.hpp"
#include "vorn/tree_store/btree_mut.hpp"
#include "vorn/tree_store/btree_tree.hpp"
#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn {

using tree_store::FreedPageList;
using tree_store::PageVisitor;
using tree_store::ReadHint;
using tree_store::WriteContext;
using tree_store::page_store::PageNumber;
using tree_store::page_store::PageSet;
using tree_store::page_store::TransactionalMemory;

using TableNameKey = AsBtreeKey<Str>;
using DefinitionBytes = AsBtreeValue<ByteString>;

template <Value K, Value V>
using TypedBtreeMut = tree_store::BtreeMutOf<AsBtreeKey<K>, AsBtreeValue<V>>;
template <Value K, Value V>
using TypedBtree = tree_store::BtreeOf<AsBtreeKey<K>, AsBtreeValue<V>>;

// Table names are text: a name that is not valid UTF-8 is refused before anything is stored.
std::expected<void, TableError> check_table_name(std::string_view name);

class TableTree {
 public:
  // Reads the root page at once when there is a root.
  static std::expected<TableTree, StorageError> open(std::optional<BtreeHeader> root, ReadHint hint,
                                                     std::shared_ptr<const void> guard,
                                                     std::shared_ptr<TransactionalMemory> mem);

  // Nothing when the name is absent; the kind and the alignments are checked against the stored definition.
  std::expected<std::optional<InternalTableDefinition>, TableError> get_table_untyped(std::string_view name,
                                                                                      TableKind kind) const;
  template <Value K, Value V>
  std::expected<std::optional<InternalTableDefinition>, TableError> get_table(std::string_view name,
                                                                              TableKind kind) const {
    auto def = get_table_untyped(name, kind);
    if (!def || !*def) return def;
    if (auto ok = (*def)->template check_match<K, V>(kind, name); !ok) return std::unexpected(ok.error());
    return def;
  }

  // Names of the tables of that kind in ascending byte order. A name that is not UTF-8 is Corrupted.
  std::expected<std::vector<std::string>, StorageError> list_tables(TableKind kind) const;
  std::expected<uint64_t, StorageError> count_tables() const;
  // The table tree's pages, then every table's pages (a multimap table's subtrees after each outer leaf): the
  // normal tables, then the multimap tables, each by name. A listed table whose definition does not read back
  // as its kind is Corrupted "Internal corruption: " and the table error's text.
  std::expected<void, StorageError> visit_all_pages(const PageVisitor& visitor) const;
  // False at the first page whose checksum differs from the one its parent records.
  std::expected<bool, StorageError> verify_checksums() const;

  const std::optional<BtreeHeader>& root() const { return root_; }
  const std::shared_ptr<TransactionalMemory>& memory() const { return mem_; }
  ReadHint hint() const { return hint_; }
  const std::shared_ptr<const void>& guard() const { return guard_; }

 private:
  std::expected<void, StorageError> visit_table_pages(const InternalTableDefinition& def,
                                                      const PageVisitor& visitor) const;

  TableTree(std::optional<BtreeHeader> root, tree_store::Btree tree,
            std::shared_ptr<TransactionalMemory> mem, ReadHint hint, std::shared_ptr<const void> guard)
      : root_(root), tree_(std::move(tree)), mem_(std::move(mem)), hint_(hint), guard_(std::move(guard)) {}

  std::optional<BtreeHeader> root_;
  tree_store::Btree tree_;
  std::shared_ptr<TransactionalMemory> mem_;
  ReadHint hint_;
  std::shared_ptr<const void> guard_;
};

struct StagedTableRoot {
  std::optional<BtreeHeader> root;
  uint64_t length = 0;
  bool root_dirty = false;  // the root page was written by this transaction when staged
};

struct FlushedTableTree {
  std::optional<BtreeHeader> root;
  PageSet allocated;
  std::vector<PageNumber> freed;
};

class TableTreeMut {
 public:
  using Tree = tree_store::BtreeMutOf<TableNameKey, DefinitionBytes>;

  TableTreeMut(std::optional<BtreeHeader> root, std::shared_ptr<const void> guard,
               std::shared_ptr<WriteContext> ctx, std::shared_ptr<FreedPageList> freed);

  // Lookups over the current tree with a staged root and length applied.
  std::expected<std::optional<InternalTableDefinition>, TableError> get_table_untyped(std::string_view name,
                                                                                      TableKind kind) const;
  template <Value K, Value V>
  std::expected<std::optional<InternalTableDefinition>, TableError> get_table(std::string_view name,
                                                                              TableKind kind) const {
    auto view = current_view();
    if (!view) return std::unexpected(TableError(std::move(view.error())));
    auto def = view->template get_table<K, V>(name, kind);
    if (def && *def) apply_staged(name, **def);
    return def;
  }

  // The table's root and length; creates an empty definition when the name is absent. The stored definition
  // must match `types`.
  std::expected<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError> get_or_create_table(
      std::string_view name, TableKind kind, const TableTypes& types);
  template <Value K, Value V>
  std::expected<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError> get_or_create_table(
      std::string_view name, TableKind kind) {
    auto types = detail::type_facts<K, V>();
    if (!types) return std::unexpected(TableError(std::move(types.error())));
    return get_or_create_table(name, kind, *types);
  }

  std::expected<std::vector<std::string>, StorageError> list_tables(TableKind kind) const;
  // False when there is no such table. The table's pages written by this transaction are freed at once,
  // the others queued in the freed list. The pages are listed by a checked walk first: a damaged page read from
  // the file fails the drop (Corrupted) before the definition is removed or any page freed.
  std::expected<bool, TableError> delete_table(std::string_view name, TableKind kind);

  void stage_update_table_root(std::string_view name, std::optional<BtreeHeader> root, uint64_t length);
  void clear_pending_table_update(std::string_view name);
  bool has_pending_updates() const { return !pending_.empty(); }
  std::expected<void, StorageError> flush_table_root_updates();
  // Flushes, finalises the table tree's checksums and closes the page tracker (on every path).
  std::expected<FlushedTableTree, StorageError> flush_and_close();
  void clear_root_updates_and_close();

  // Commit-time work on a normal system table: its path in the table tree is made this transaction's first, the
  // step runs on the table's tree, and the definition is then overwritten in place (no page allocated after the
  // step). requires: no staged update.
  template <Value K, Value V>
  std::expected<void, StorageError> open_table_and_flush_table_root(
      std::string_view name, const std::function<std::expected<void, StorageError>(TypedBtreeMut<K, V>&)>& step);
  // The same for a table that must not exist yet (a placeholder definition is inserted first).
  template <Value K, Value V>
  std::expected<void, StorageError> create_table_and_flush_table_root(
      std::string_view name, const std::function<std::expected<void, StorageError>(TypedBtreeMut<K, V>&)>& step);

  // The table tree's checksums finalised; its new root.
  std::expected<std::optional<BtreeHeader>, StorageError> finalize() { return tree_.finalize_dirty_checksums(); }
  const std::optional<BtreeHeader>& root() const { return tree_.root(); }
  const std::shared_ptr<WriteContext>& context() const { return ctx_; }
  const std::shared_ptr<FreedPageList>& freed() const { return freed_; }
  const std::shared_ptr<const void>& guard() const { return guard_; }

 private:
  std::expected<TableTree, StorageError> current_view() const;
  void apply_staged(std::string_view name, InternalTableDefinition& def) const;
  std::expected<void, StorageError> insert_definition(std::string_view name, const InternalTableDefinition& def);
  template <Value K, Value V>
  std::expected<void, StorageError> run_and_write_back(std::string_view name,
                                                       std::optional<BtreeHeader> root,
                                                       const std::function<std::expected<void, StorageError>(
                                                           TypedBtreeMut<K, V>&)>& step);

  Tree tree_;
  std::shared_ptr<const void> guard_;
  std::shared_ptr<WriteContext> ctx_;
  std::shared_ptr<FreedPageList> freed_;
  std::map<std::string, StagedTableRoot, std::less<>> pending_;
};

template <Value K, Value V>
std::expected<void, StorageError> TableTreeMut::run_and_write_back(
    std::string_view name, std::optional<BtreeHeader> root,
    const std::function<std::expected<void, StorageError>(TypedBtreeMut<K, V>&)>& step) {
  TypedBtreeMut<K, V> table(root, ctx_, freed_, guard_);
  if (auto r = step(table); !r) return r;
  auto final_root = table.finalize_dirty_checksums();
  if (!final_root) return std::unexpected(final_root.error());
  auto def = InternalTableDefinition::create<K, V>(TableKind::Normal, *final_root,
                                                   *final_root ? (*final_root)->length : 0);
  if (!def) return std::unexpected(def.error().into_storage_error_or_corrupted("Internal error"));
  const auto bytes = def->as_bytes();
  return tree_.insert_inplace(as_byte_span(name), bytes);
}

template <Value K, Value V>
std::expected<void, StorageError> TableTreeMut::open_table_and_flush_table_root(
    std::string_view name, const std::function<std::expected<void, StorageError>(TypedBtreeMut<K, V>&)>& step) {
  if (!pending_.empty()) fatal("system-table step with staged table roots");
  auto placeholder = InternalTableDefinition::create<K, V>(TableKind::Normal, std::nullopt, 0);
  if (!placeholder) return std::unexpected(placeholder.error().into_storage_error_or_corrupted("Internal error"));
  auto bytes = tree_.force_uncommitted(as_byte_span(name), placeholder->as_bytes());
  if (!bytes) return std::unexpected(bytes.error());
  auto def = InternalTableDefinition::from_bytes(*bytes);
  if (!def) return std::unexpected(def.error());
  if (def->kind() != TableKind::Normal) fatal("system table stored as a multimap table");
  return run_and_write_back<K, V>(name, def->root(), step);
}

template <Value K, Value V>
std::expected<void, StorageError> TableTreeMut::create_table_and_flush_table_root(
    std::string_view name, const std::function<std::expected<void, StorageError>(TypedBtreeMut<K, V>&)>& step) {
  if (!pending_.empty()) fatal("system-table step with staged table roots");
  {
    auto existing = tree_.get(as_byte_span(name));
    if (!existing) return std::unexpected(existing.error());
    if (*existing) fatal("created a system table that exists");
  }
  auto placeholder = InternalTableDefinition::create<K, V>(TableKind::Normal, std::nullopt, 0);
  if (!placeholder) return std::unexpected(placeholder.error().into_storage_error_or_corrupted("Internal error"));
  if (auto r = insert_definition(name, *placeholder); !r) return r;
  return run_and_write_back<K, V>(name, std::nullopt, step);
}

}  // namespace vorn
