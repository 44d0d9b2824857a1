// Typed multimap tables: each key maps to a sorted set of distinct values. `MultimapTable` is the writable handle
// of a write transaction, `ReadOnlyMultimapTable` the handle of a read transaction's snapshot.
//
// A MultimapTable owns its outer tree's root until it is dropped; then the root and the number of stored pairs
// are staged in the transaction's table tree. A set held in a subtree is changed through the subtree's own
// insert and remove. One thread at a time per table and per transaction.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/table.hpp"
#include "vorn/tree_store/btree_multimap.hpp"

namespace vorn {

namespace multimap_detail {
template <Value T>
using Guard = TypedGuard<T, tree_store::AccessGuard<AsBtreeValue<T>>>;

template <Value T>
Guard<T> copied(Bytes b) {
  return Guard<T>(tree_store::AccessGuard<AsBtreeValue<T>>::copied(std::vector<uint8_t>(b.begin(), b.end())));
}

// The values of one stored collection, in order; a damaged collection is Corrupted.
template <Key V>
std::expected<std::vector<Guard<V>>, StorageError> read_collection(
    Bytes stored, const std::shared_ptr<TransactionalMemory>& mem, ReadHint hint) {
  std::vector<Guard<V>> out;
  auto type = tree_store::collection_type(stored);
  if (!type) return std::unexpected(type.error());
  if (*type == tree_store::DynamicCollectionType::Inline) {
    auto values = tree_store::inline_values(stored.subspan(1), AsBtreeKey<V>::fixed_width());
    if (!values) return std::unexpected(values.error());
    for (const auto& v : *values) out.push_back(copied<V>(Bytes(v)));
    return out;
  }
  auto header = tree_store::subtree_header(stored);
  if (!header) return std::unexpected(header.error());
  using SubRange = tree_store::BtreeCursorRange<AsBtreeKey<V>, tree_store::keys::Unit>;
  auto range = SubRange::from_bounds(Bound::unbounded(), Bound::unbounded(), header->root,
                                     tree_store::page_source(mem), hint);
  for (;;) {
    auto e = range.next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    auto& entry = **e;
    out.push_back(copied<V>(entry.key()));
  }
  return out;
}
}  // namespace multimap_detail

template <Key K, Key V>
class MultimapTable {
 public:
  using KeyT = typename K::value_type;
  using ValueT = typename V::value_type;
  using KeyGuard = multimap_detail::Guard<K>;
  using ValueGuard = multimap_detail::Guard<V>;
  using TK = AsBtreeKey<K>;
  using TV = AsBtreeKey<V>;
  using Outer = tree_store::BtreeMut<TK, tree_store::keys::ByteString>;

  // Opens (creating when missing) a multimap table; TableIsNotMultimap for a normal table of that name.
  static std::expected<MultimapTable, TableError> open(WriteTransaction& txn, std::string_view name,
                                                       SourceLocation at) {
    std::lock_guard g(txn.tables_mutex_);
    if (txn.completed_) return std::unexpected(TableError(StorageError(StorageErrorKind::PreviousIo)));
    if (auto it = txn.open_tables_.find(name); it != txn.open_tables_.end())
      return std::unexpected(TableError::already_open(name, it->second));
    txn.set_dirty();
    auto found = txn.tables_->template get_or_create_table<K, V>(name, TableKind::Multimap);
    if (!found) return std::unexpected(std::move(found.error()));
    txn.tables_->clear_pending_table_update(name);
    txn.open_tables_.emplace(std::string(name), std::move(at));
    auto state = std::unique_ptr<State>(new State{&txn, std::string(name),
                                               Outer(found->first, txn.tables_->context(), txn.data_freed_, txn.guard_),
                                               txn.tables_->context(), txn.data_freed_, found->second, false});
    return MultimapTable(std::move(state));
  }

  // True when the value was not in the key's set.
  std::expected<bool, StorageError> insert(const KeyT& key, const ValueT& value) {
    auto enc = encode_for_insert<K, V>(key, value);
    if (!enc) return std::unexpected(std::move(enc.error()));
    return guarded([&]() -> std::expected<bool, StorageError> {
      auto r = ops().insert(Bytes(enc->first), Bytes(enc->second));
      if (r && *r) ++s_->length;
      return r;
    });
  }

  // True when the value was in the key's set.
  std::expected<bool, StorageError> remove(const KeyT& key, const ValueT& value) {
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    auto v = try_as_bytes<V>(value);
    if (!v) return std::unexpected(std::move(v.error()));
    return guarded([&]() -> std::expected<bool, StorageError> {
      auto r = ops().remove(Bytes(*k), Bytes(*v));
      if (r && *r) --s_->length;
      return r;
    });
  }

  // The key's values, which are removed.
  std::expected<std::vector<ValueGuard>, StorageError> remove_all(const KeyT& key) {
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return guarded([&]() -> std::expected<std::vector<ValueGuard>, StorageError> {
      auto values = ops().values(Bytes(*k));
      if (!values) return std::unexpected(values.error());
      std::vector<ValueGuard> out;
      for (const auto& v : *values) {
        auto r = ops().remove(Bytes(*k), Bytes(v));
        if (!r) return std::unexpected(r.error());
        if (*r) --s_->length;
        out.push_back(multimap_detail::copied<V>(Bytes(v)));
      }
      return out;
    });
  }

  // The key's values in order; empty when the key is absent.
  std::expected<std::vector<ValueGuard>, StorageError> get(const KeyT& key) {
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return guarded([&]() -> std::expected<std::vector<ValueGuard>, StorageError> {
      auto found = s_->outer.get(Bytes(*k));
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::vector<ValueGuard>{};
      auto stored = (*found)->bytes();
      std::vector<uint8_t> copy(stored.begin(), stored.end());
      found->reset();
      return multimap_detail::read_collection<V>(Bytes(copy), s_->ctx->memory(), ReadHint::MaybeDirty);
    });
  }

  // The keys of [start, end] in order, each with its values.
  std::expected<std::vector<std::pair<KeyGuard, std::vector<ValueGuard>>>, StorageError> range(
      const TableBound<K>& start, const TableBound<K>& end) {
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    return guarded([&]() -> std::expected<std::vector<std::pair<KeyGuard, std::vector<ValueGuard>>>, StorageError> {
      auto r = s_->outer.range(std::move(*s), std::move(*e));
      if (!r) return std::unexpected(r.error());
      std::vector<std::pair<KeyGuard, std::vector<ValueGuard>>> out;
      for (;;) {
        auto n = r->next();
        if (!n) return std::unexpected(n.error());
        if (!*n) break;
        auto& entry = **n;
        const Bytes key = entry.key();
        const Bytes stored = entry.value();
        auto values = multimap_detail::read_collection<V>(stored, s_->ctx->memory(), ReadHint::MaybeDirty);
        if (!values) return std::unexpected(values.error());
        out.emplace_back(multimap_detail::copied<K>(key), std::move(*values));
      }
      return out;
    });
  }
  auto iter() { return range(TableBound<K>::unbounded(), TableBound<K>::unbounded()); }

  // The number of stored (key, value) pairs.
  uint64_t len() const { return s_->length; }
  bool is_empty() const { return s_->length == 0; }

 private:
  struct State {
    WriteTransaction* txn;
    std::string name;
    Outer outer;
    std::shared_ptr<WriteContext> ctx;
    std::shared_ptr<FreedPageList> freed;
    uint64_t length;
    bool closed;
    ~State() {
      if (!closed) txn->close_table(name, outer.root(), length);
    }
  };
  explicit MultimapTable(std::unique_ptr<State> s) : s_(std::move(s)) {}

  tree_store::MultimapTable<TK, TV> ops() { return tree_store::MultimapTable<TK, TV>(s_->outer, s_->ctx, s_->freed); }

  // An exception of a caller-supplied type never leaves the engine; the transaction is poisoned.
  template <class Fn>
  auto guarded(Fn&& f) -> std::invoke_result_t<Fn> {
    try {
      return f();
    } catch (const std::exception& e) {
      s_->txn->poison();
      return std::unexpected(
          StorageError::backend(base::AnyError(std::string("multimap table operation failed: ") + e.what())));
    } catch (...) {
      s_->txn->poison();
      return std::unexpected(StorageError::backend(base::AnyError("multimap table operation failed")));
    }
  }

  std::unique_ptr<State> s_;
};

template <Key K, Key V>
class ReadOnlyMultimapTable {
 public:
  using KeyT = typename K::value_type;
  using KeyGuard = multimap_detail::Guard<K>;
  using ValueGuard = multimap_detail::Guard<V>;
  using TK = AsBtreeKey<K>;
  using OuterRange = tree_store::BtreeCursorRange<TK, tree_store::keys::ByteString>;

  ReadOnlyMultimapTable(std::string name, std::optional<BtreeHeader> root, uint64_t length,
                        std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<const void> guard)
      : name_(std::move(name)), root_(root), length_(length), mem_(std::move(mem)), guard_(std::move(guard)) {}

  std::expected<std::vector<ValueGuard>, StorageError> get(const KeyT& key) const {
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    auto found = range(TableBound<K>::included(key), TableBound<K>::included(key));
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->empty()) return std::vector<ValueGuard>{};
    return std::move(found->front().second);
  }

  std::expected<std::vector<std::pair<KeyGuard, std::vector<ValueGuard>>>, StorageError> range(
      const TableBound<K>& start, const TableBound<K>& end) const {
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    try {
      std::optional<tree_store::PageNumber> root;
      if (root_) root = root_->root;
      auto r = OuterRange::from_bounds(std::move(*s), std::move(*e), root, tree_store::page_source(mem_),
                                       ReadHint::Committed);
      std::vector<std::pair<KeyGuard, std::vector<ValueGuard>>> out;
      for (;;) {
        auto n = r.next();
        if (!n) return std::unexpected(n.error());
        if (!*n) break;
        auto& entry = **n;
        const Bytes key = entry.key();
        const Bytes stored = entry.value();
        auto values = multimap_detail::read_collection<V>(stored, mem_, ReadHint::Committed);
        if (!values) return std::unexpected(values.error());
        out.emplace_back(multimap_detail::copied<K>(key), std::move(*values));
      }
      return out;
    } catch (const std::exception& ex) {
      return std::unexpected(
          StorageError::backend(base::AnyError(std::string("multimap table read failed: ") + ex.what())));
    }
  }
  auto iter() const { return range(TableBound<K>::unbounded(), TableBound<K>::unbounded()); }

  uint64_t len() const { return length_; }
  bool is_empty() const { return length_ == 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::optional<BtreeHeader> root_;
  uint64_t length_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<const void> guard_;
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
  const TableTree& tt = txn.table_tree();
  auto def = tt.template get_table<K, V>(name, TableKind::Multimap);
  if (!def) return std::unexpected(std::move(def.error()));
  if (!*def) return std::unexpected(TableError::does_not_exist(name));
  return ReadOnlyMultimapTable<K, V>(std::string(name), (*def)->root(), (*def)->length(), tt.memory(), tt.guard());
}

}  // namespace vorn
