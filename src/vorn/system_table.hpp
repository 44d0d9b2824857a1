// Opening a system table inside the write transaction's system namespace: the table's writable tree over its
// current root, whose new root is staged in the system table tree when the work is done.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "vorn/table_tree.hpp"

namespace vorn {

inline constexpr std::string_view SYSTEM_TABLE_CORRUPTED = "Internal error. System table is corrupted";

// Creates the table when it is missing. requires: the system namespace's mutex is held.
template <Value K, Value V, class F>
std::expected<void, StorageError> with_system_table(TableTreeMut& system, std::string_view name, F&& work) {
  auto found = system.get_or_create_table<K, V>(name, TableKind::Normal);
  if (!found) return std::unexpected(found.error().into_storage_error_or_corrupted(SYSTEM_TABLE_CORRUPTED));
  system.clear_pending_table_update(name);
  TypedBtreeMut<K, V> tree(found->first, system.context(), system.freed(), system.guard());
  std::expected<void, StorageError> r = work(tree);
  system.stage_update_table_root(name, tree.root(), tree.root() ? tree.root()->length : 0);
  return r;
}

// The definition of an existing system table, nothing when it is absent. requires: the namespace's mutex.
template <Value K, Value V>
std::expected<std::optional<InternalTableDefinition>, StorageError> system_table_root(TableTreeMut& system,
                                                                                     std::string_view name) {
  auto def = system.get_table<K, V>(name, TableKind::Normal);
  if (!def) return std::unexpected(def.error().into_storage_error_or_corrupted(SYSTEM_TABLE_CORRUPTED));
  return std::move(*def);
}

}  // namespace vorn
