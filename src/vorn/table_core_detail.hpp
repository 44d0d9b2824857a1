// What the byte-level table doors share inside the engine: access guards turned into byte guards and the
// definition lookup of a read open.
#pragma once

#include <optional>
#include <string_view>

#include "vorn/table_core.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/tree_store/btree_guard.hpp"

namespace vorn::table_core {

// The guard's bytes with an owner that keeps them alive (a removal guard still removes on release).
BytesGuard shared_guard(tree_store::AccessGuard&& guard);

// The stored definition of `name` when it is of that kind and matches the types (checked in the order
// kind and alignments, names, widths); nothing when absent.
std::expected<std::optional<InternalTableDefinition>, TableError> checked_definition(
    const TableTree& tables, std::string_view name, TableKind kind, const TypesOrError& types);

}  // namespace vorn::table_core
