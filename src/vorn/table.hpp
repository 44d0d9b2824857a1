// Typed tables: the writable handle `Table` of a write transaction and the read-only handle `ReadOnlyTable` of a
// read transaction, with key-ordered ranges, removal by key, extract-if and retain-in.
//
// These are thin veneers: they encode keys and values with their types, call the byte-level tree of table_core.hpp
// (compiled once) and decode what it hands back.
//
// A Table owns its tree's root until it is dropped; then the root and entry count are staged in the
// transaction's table tree. A Range borrows its table: the table must not change while the range is used. An
// ExtractIf borrows its table exclusively until it is dropped; dropping it applies every removal it yielded.
// One thread at a time per table and per transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/error.hpp"
#include "vorn/table_core.hpp"
#include "vorn/table_definition.hpp"
#include "vorn/transactions.hpp"
#include "vorn/types.hpp"

namespace vorn {

// A guard over stored bytes of type T; `value()` decodes them.
template <Value T>
class TypedGuard {
 public:
  explicit TypedGuard(BytesGuard guard) : guard_(std::move(guard)) {}
  Bytes bytes() const { return guard_.bytes(); }
  std::expected<typename T::value_type, StorageError> value() const { return T::from_bytes(guard_.bytes()); }

 private:
  BytesGuard guard_;
};

// A range bound over values of K.
template <Key K>
struct TableBound {
  Bound::Kind kind = Bound::Kind::Unbounded;
  std::optional<typename K::value_type> key;

  static TableBound included(typename K::value_type k) { return {Bound::Kind::Included, std::move(k)}; }
  static TableBound excluded(typename K::value_type k) { return {Bound::Kind::Excluded, std::move(k)}; }
  static TableBound unbounded() { return {}; }

  std::expected<Bound, StorageError> encode() const {
    if (kind == Bound::Kind::Unbounded || !key) return Bound::unbounded();
    auto b = try_as_bytes<K>(*key);
    if (!b) return std::unexpected(std::move(b.error()));
    Bytes view(*b);
    return kind == Bound::Kind::Included ? Bound::included(view) : Bound::excluded(view);
  }
};

namespace table_detail {
// The run-time description of a table of K keys and V values, for the byte-level tree.
template <Key K, Value V>
TreeTypes tree_types(const TableTypes& types) {
  return TreeTypes{compare_of<K>(), separator_rule_of<K>(), types.key_width, types.value_width};
}

template <class T>
std::expected<std::optional<TypedGuard<T>>, StorageError> typed(
    std::expected<std::optional<BytesGuard>, StorageError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::nullopt;
  return TypedGuard<T>(std::move(**r));
}
}  // namespace table_detail

// Entries in ascending key order (or descending through next_back). After a failure only PreviousIo.
template <Key K, Value V>
class Range {
 public:
  using KeyGuard = TypedGuard<K>;
  using ValueGuard = TypedGuard<V>;
  using Item = std::pair<KeyGuard, ValueGuard>;

  explicit Range(table_core::EntryRange inner) : inner_(std::move(inner)) {}

  std::expected<std::optional<Item>, StorageError> next() { return typed(inner_.next()); }
  std::expected<std::optional<Item>, StorageError> next_back() { return typed(inner_.next_back()); }

 private:
  static std::expected<std::optional<Item>, StorageError> typed(table_core::EntryStep e) {
    if (!e) return std::unexpected(std::move(e.error()));
    if (!*e) return std::nullopt;
    return std::expected<std::optional<Item>, StorageError>(std::in_place, std::in_place,
                                                            KeyGuard(std::move((*e)->first)),
                                                            ValueGuard(std::move((*e)->second)));
  }

  table_core::EntryRange inner_;
};

// Removes and yields the entries of a key range that the predicate accepts. Dropping it applies the removals
// of every yielded entry; an entry the scan did not reach stays. A failure or a throwing predicate poisons the
// write transaction.
template <Key K, Value V, class F>
class ExtractIf {
 public:
  using KeyGuard = TypedGuard<K>;
  using ValueGuard = TypedGuard<V>;
  using Item = std::pair<KeyGuard, ValueGuard>;

  explicit ExtractIf(table_core::EntryExtract inner) : inner_(std::move(inner)) {}

  std::expected<std::optional<Item>, StorageError> next() {
    auto r = inner_.next();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return Item{KeyGuard(std::move((*r)->first)), ValueGuard(std::move((*r)->second))};
  }
  // Applies the pending removals now; the first error of the pass.
  std::expected<void, StorageError> close() { return inner_.close(); }

  // The byte-level predicate: decodes the entry and asks the caller's predicate.
  static table_core::ExtractPredicate adapt(F f) {
    return [f = std::move(f)](Bytes k, Bytes v) mutable {
      auto key = K::from_bytes(k);
      auto value = V::from_bytes(v);
      if (!key || !value) throw std::runtime_error("stored entry cannot be decoded");
      return static_cast<bool>(f(*key, *value));
    };
  }

 private:
  table_core::EntryExtract inner_;
};

template <Key K, Value V>
class Table {
 public:
  using ValueGuard = TypedGuard<V>;
  using KeyT = typename K::value_type;
  using ValueT = typename V::value_type;

  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) noexcept = default;

  // Opens (creating when missing) a writable table through the transaction's table door.
  static std::expected<Table, TableError> open(WriteTransaction& txn, std::string_view name, SourceLocation at) {
    auto types = detail::type_facts<K, V>();
    if (!types) return std::unexpected(TableError(std::move(types.error())));
    auto tree = table_core::WritableTree::open(txn, name, *types, table_detail::tree_types<K, V>(*types),
                                               std::move(at));
    if (!tree) return std::unexpected(std::move(tree.error()));
    return Table(std::move(*tree));
  }

  // The previous value when the key was present. Size limits are checked before any page is touched.
  std::expected<std::optional<ValueGuard>, StorageError> insert(const KeyT& key, const ValueT& value) {
    if (auto ok = tree_.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto enc = encode_for_insert<K, V>(key, value);
    if (!enc) return std::unexpected(std::move(enc.error()));
    return table_detail::typed<V>(tree_.insert(Bytes(enc->first), Bytes(enc->second)));
  }

  std::expected<std::optional<ValueGuard>, StorageError> get(const KeyT& key) const {
    if (auto ok = tree_.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return table_detail::typed<V>(tree_.get(Bytes(*k)));
  }

  // The removed value, or none when the key was absent.
  std::expected<std::optional<ValueGuard>, StorageError> remove(const KeyT& key) {
    if (auto ok = tree_.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return table_detail::typed<V>(tree_.remove(Bytes(*k)));
  }

  std::expected<Range<K, V>, StorageError> range(const TableBound<K>& start, const TableBound<K>& end) const {
    if (auto ok = tree_.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    auto r = tree_.range(std::move(*s), std::move(*e));
    if (!r) return std::unexpected(std::move(r.error()));
    return Range<K, V>(std::move(*r));
  }
  std::expected<Range<K, V>, StorageError> iter() const {
    return range(TableBound<K>::unbounded(), TableBound<K>::unbounded());
  }

  // Entries of [start, end] that `pred(key, value)` accepts are removed as the iterator is stepped.
  template <class F>
  std::expected<ExtractIf<K, V, F>, StorageError> extract_from_if(const TableBound<K>& start,
                                                                   const TableBound<K>& end, F pred) {
    if (auto ok = tree_.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    auto inner = tree_.extract_from_if(std::move(*s), std::move(*e), ExtractIf<K, V, F>::adapt(std::move(pred)));
    if (!inner) return std::unexpected(std::move(inner.error()));
    return ExtractIf<K, V, F>(std::move(*inner));
  }
  template <class F>
  std::expected<ExtractIf<K, V, F>, StorageError> extract_if(F pred) {
    return extract_from_if(TableBound<K>::unbounded(), TableBound<K>::unbounded(), std::move(pred));
  }

  // Removes every entry of [start, end] that `pred(key, value)` rejects, in one pass.
  template <class F>
  std::expected<void, StorageError> retain_in(const TableBound<K>& start, const TableBound<K>& end, F pred) {
    auto reject = [p = std::move(pred)](const KeyT& k, const ValueT& v) mutable { return !p(k, v); };
    auto it = extract_from_if(start, end, std::move(reject));
    if (!it) return std::unexpected(std::move(it.error()));
    for (;;) {
      auto n = it->next();
      if (!n) return std::unexpected(std::move(n.error()));
      if (!*n) break;
    }
    return it->close();
  }
  template <class F>
  std::expected<void, StorageError> retain(F pred) {
    return retain_in(TableBound<K>::unbounded(), TableBound<K>::unbounded(), std::move(pred));
  }

  uint64_t len() const { return tree_.len(); }
  std::expected<bool, StorageError> is_empty() const { return tree_.is_empty(); }

 private:
  explicit Table(table_core::WritableTree tree) : tree_(std::move(tree)) {}

  table_core::WritableTree tree_;
};

template <Key K, Value V>
class ReadOnlyTable {
 public:
  using ValueGuard = TypedGuard<V>;
  using KeyT = typename K::value_type;

  explicit ReadOnlyTable(table_core::ReadableTree tree) : tree_(std::move(tree)) {}

  std::expected<std::optional<ValueGuard>, StorageError> get(const KeyT& key) const {
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return table_detail::typed<V>(tree_.get(Bytes(*k)));
  }
  std::expected<Range<K, V>, StorageError> range(const TableBound<K>& start, const TableBound<K>& end) const {
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    auto r = tree_.range(std::move(*s), std::move(*e));
    if (!r) return std::unexpected(std::move(r.error()));
    return Range<K, V>(std::move(*r));
  }
  std::expected<Range<K, V>, StorageError> iter() const {
    return range(TableBound<K>::unbounded(), TableBound<K>::unbounded());
  }
  uint64_t len() const { return tree_.len(); }
  bool is_empty() const { return len() == 0; }
  const std::string& name() const { return tree_.name(); }

 private:
  table_core::ReadableTree tree_;
};

// Opens (creating when missing) a writable table; TableAlreadyOpen while a handle of that name lives.
template <Key K, Value V>
std::expected<Table<K, V>, TableError> open_table(WriteTransaction& txn, std::string_view name,
                                                  SourceLocation at = SourceLocation::current()) {
  return Table<K, V>::open(txn, name, std::move(at));
}

// Opens a table of the read transaction's snapshot; TableDoesNotExist when it was never created.
template <Key K, Value V>
std::expected<ReadOnlyTable<K, V>, TableError> open_table(const ReadTransaction& txn, std::string_view name) {
  auto types = detail::type_facts<K, V>();
  const TreeTypes tree_types =
      table_detail::tree_types<K, V>(types ? *types : TableTypes{{}, std::nullopt, {}, std::nullopt});
  auto tree = table_core::ReadableTree::open(txn, name, types, tree_types);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return ReadOnlyTable<K, V>(std::move(*tree));
}

}  // namespace vorn
