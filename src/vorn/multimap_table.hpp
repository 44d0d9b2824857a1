// Typed multimap tables: each key maps to a sorted set of distinct values. `MultimapTable` is the writable handle
// of a write transaction, `ReadOnlyMultimapTable` the handle of a read transaction's snapshot; a key's values are
// walked from either end through `MultimapValue`, and keys with their values through `MultimapRange`.
//
// Thin veneers over the byte-level multimap of table_core.hpp: keys and values are encoded here and decoded from
// the guards handed back.
//
// A MultimapTable owns its outer tree's root until it is dropped; then the root and the number of stored pairs
// are staged in the transaction's table tree. A MultimapValue or MultimapRange taken from a MultimapTable borrows
// it: the table must not change while they are used. Those of a ReadOnlyMultimapTable keep their snapshot alive.
// One thread at a time per table and per transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/table.hpp"

namespace vorn {

namespace multimap_detail {
// The run-time description of the subtrees holding a key's values: the values are their keys, with no values.
template <Key V>
TreeTypes value_tree_types(const TableTypes& types) {
  return TreeTypes{compare_of<V>(), separator_rule_of<V>(), types.value_width, Width{0}};
}
// The outer tree maps keys to the stored collections (byte strings).
template <Key K>
TreeTypes outer_tree_types(const TableTypes& types) {
  return TreeTypes{compare_of<K>(), separator_rule_of<K>(), types.key_width, std::nullopt};
}
}  // namespace multimap_detail

// The values of one key in ascending order from `next`, descending from `next_back`; each value is yielded once
// however the two ends are mixed. A set held in a subtree is read page by page; after a failed step every
// later step is PreviousIo.
template <Key V>
class MultimapValue {
 public:
  using ValueGuard = TypedGuard<V>;
  using Step = std::expected<std::optional<ValueGuard>, StorageError>;

  MultimapValue() = default;
  explicit MultimapValue(table_core::ValueSet set) : set_(std::move(set)) {}
  MultimapValue(MultimapValue&&) noexcept = default;
  MultimapValue& operator=(MultimapValue&&) noexcept = default;

  // Values already copied out of the file (an inline set, or a set that was removed).
  static MultimapValue owned(std::vector<std::vector<uint8_t>> values) {
    return MultimapValue(table_core::ValueSet::owned(std::move(values)));
  }

  Step next() { return table_detail::typed<V>(set_.next()); }
  Step next_back() { return table_detail::typed<V>(set_.next_back()); }

  // Values not yet yielded.
  uint64_t len() const { return set_.len(); }
  bool is_empty() const { return set_.len() == 0; }

  // Every value not yet yielded, in ascending order.
  std::expected<std::vector<ValueGuard>, StorageError> collect() {
    std::vector<ValueGuard> out;
    for (;;) {
      auto s = next();
      if (!s) return std::unexpected(s.error());
      if (!*s) return out;
      out.push_back(std::move(**s));
    }
  }

 private:
  table_core::ValueSet set_;
};

// Keys of a range in ascending order (descending through next_back), each with its values.
template <Key K, Key V>
class MultimapRange {
 public:
  using KeyGuard = TypedGuard<K>;
  using Item = std::pair<KeyGuard, MultimapValue<V>>;
  using Step = std::expected<std::optional<Item>, StorageError>;

  explicit MultimapRange(table_core::KeySetRange inner) : inner_(std::move(inner)) {}

  Step next() { return step(inner_.next()); }
  Step next_back() { return step(inner_.next_back()); }

  // Every key not yet yielded with all its values, in ascending order.
  std::expected<std::vector<std::pair<KeyGuard, std::vector<typename MultimapValue<V>::ValueGuard>>>, StorageError>
  collect() {
    std::vector<std::pair<KeyGuard, std::vector<typename MultimapValue<V>::ValueGuard>>> out;
    for (;;) {
      auto s = next();
      if (!s) return std::unexpected(s.error());
      if (!*s) return out;
      auto values = (*s)->second.collect();
      if (!values) return std::unexpected(values.error());
      out.emplace_back(std::move((*s)->first), std::move(*values));
    }
  }

 private:
  static Step step(table_core::KeySetStep e) {
    if (!e) return std::unexpected(std::move(e.error()));
    if (!*e) return std::nullopt;
    return Item(KeyGuard(std::move((*e)->first)), MultimapValue<V>(std::move((*e)->second)));
  }

  table_core::KeySetRange inner_;
};

template <Key K, Key V>
class MultimapTable {
 public:
  using KeyT = typename K::value_type;
  using ValueT = typename V::value_type;

  MultimapTable(MultimapTable&&) noexcept = default;
  MultimapTable& operator=(MultimapTable&&) noexcept = default;

  // Opens (creating when missing) a multimap table; TableIsNotMultimap for a normal table of that name.
  static std::expected<MultimapTable, TableError> open(WriteTransaction& txn, std::string_view name,
                                                       SourceLocation at) {
    auto types = detail::type_facts<K, V>();
    if (!types) return std::unexpected(TableError(std::move(types.error())));
    auto tree = table_core::WritableMultimap::open(txn, name, *types, multimap_detail::outer_tree_types<K>(*types),
                                                   multimap_detail::value_tree_types<V>(*types), std::move(at));
    if (!tree) return std::unexpected(std::move(tree.error()));
    return MultimapTable(std::move(*tree));
  }

  // True when the value was already in the key's set (nothing changes then), false when it was added.
  std::expected<bool, StorageError> insert(const KeyT& key, const ValueT& value) {
    if (auto ok = tree_.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto enc = encode_for_insert<K, V>(key, value);
    if (!enc) return std::unexpected(std::move(enc.error()));
    auto added = tree_.insert(Bytes(enc->first), Bytes(enc->second));
    if (!added) return std::unexpected(std::move(added.error()));
    return !*added;
  }

  // True when the value was in the key's set and is now removed; a set that loses its last value loses its key.
  std::expected<bool, StorageError> remove(const KeyT& key, const ValueT& value) {
    if (auto ok = tree_.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    auto v = try_as_bytes<V>(value);
    if (!v) return std::unexpected(std::move(v.error()));
    return tree_.remove(Bytes(*k), Bytes(*v));
  }

  // Removes the key with all its values and returns them (empty when the key was absent).
  std::expected<MultimapValue<V>, StorageError> remove_all(const KeyT& key) {
    if (auto ok = tree_.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return wrap(tree_.remove_all(Bytes(*k)));
  }

  // The key's values; empty when the key is absent.
  std::expected<MultimapValue<V>, StorageError> get(const KeyT& key) const {
    if (auto ok = tree_.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return wrap(tree_.get(Bytes(*k)));
  }

  // The keys of the range in order, each with its values.
  std::expected<MultimapRange<K, V>, StorageError> range(const TableBound<K>& start, const TableBound<K>& end) const {
    if (auto ok = tree_.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    auto r = tree_.range(std::move(*s), std::move(*e));
    if (!r) return std::unexpected(std::move(r.error()));
    return MultimapRange<K, V>(std::move(*r));
  }
  auto iter() const { return range(TableBound<K>::unbounded(), TableBound<K>::unbounded()); }

  // The number of stored (key, value) pairs.
  uint64_t len() const { return tree_.len(); }
  bool is_empty() const { return tree_.len() == 0; }

 private:
  explicit MultimapTable(table_core::WritableMultimap tree) : tree_(std::move(tree)) {}
  static std::expected<MultimapValue<V>, StorageError> wrap(std::expected<table_core::ValueSet, StorageError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return MultimapValue<V>(std::move(*r));
  }

  table_core::WritableMultimap tree_;
};

template <Key K, Key V>
class ReadOnlyMultimapTable {
 public:
  using KeyT = typename K::value_type;

  explicit ReadOnlyMultimapTable(table_core::ReadableMultimap tree) : tree_(std::move(tree)) {}

  // The key's values; empty when the key is absent.
  std::expected<MultimapValue<V>, StorageError> get(const KeyT& key) const {
    auto found = range(TableBound<K>::included(key), TableBound<K>::included(key));
    if (!found) return std::unexpected(std::move(found.error()));
    auto first = found->next();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return MultimapValue<V>{};
    return std::move((*first)->second);
  }

  std::expected<MultimapRange<K, V>, StorageError> range(const TableBound<K>& start, const TableBound<K>& end) const {
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    auto r = tree_.range(std::move(*s), std::move(*e));
    if (!r) return std::unexpected(std::move(r.error()));
    return MultimapRange<K, V>(std::move(*r));
  }
  auto iter() const { return range(TableBound<K>::unbounded(), TableBound<K>::unbounded()); }

  uint64_t len() const { return tree_.len(); }
  bool is_empty() const { return tree_.len() == 0; }
  const std::string& name() const { return tree_.name(); }

 private:
  table_core::ReadableMultimap tree_;
};

// Opens (creating when missing) a writable multimap table; TableIsNotMultimap when the name is a normal table.
template <Key K, Key V>
std::expected<MultimapTable<K, V>, TableError> open_multimap_table(WriteTransaction& txn, std::string_view name,
                                                                   SourceLocation at = SourceLocation::current()) {
  return MultimapTable<K, V>::open(txn, name, std::move(at));
}

// Opens a multimap table of the snapshot; TableDoesNotExist when it was never created.
template <Key K, Key V>
std::expected<ReadOnlyMultimapTable<K, V>, TableError> open_multimap_table(const ReadTransaction& txn,
                                                                           std::string_view name) {
  auto types = detail::type_facts<K, V>();
  const TableTypes facts = types ? *types : TableTypes{{}, std::nullopt, {}, std::nullopt};
  auto tree = table_core::ReadableMultimap::open(txn, name, types, multimap_detail::outer_tree_types<K>(facts),
                                                 multimap_detail::value_tree_types<V>(facts));
  if (!tree) return std::unexpected(std::move(tree.error()));
  return ReadOnlyMultimapTable<K, V>(std::move(*tree));
}

}  // namespace vorn
