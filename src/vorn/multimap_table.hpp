// Typed multimap tables: each key maps to a sorted set of distinct values. `MultimapTable` is the writable handle
// of a write transaction, `ReadOnlyMultimapTable` the handle of a read transaction's snapshot; a key's values are
// walked from either end through `MultimapValue`, and keys with their values through `MultimapRange`.
//
// A MultimapTable owns its outer tree's root until it is dropped; then the root and the number of stored pairs
// are staged in the transaction's table tree. A MultimapValue or MultimapRange taken from a MultimapTable borrows
// it: the table must not change while they are used. Those of a ReadOnlyMultimapTable keep their snapshot alive.
// One thread at a time per table and per transaction.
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

// An exception of a caller-supplied type never leaves the engine.
template <class Fn>
auto caught(std::string_view what, Fn&& f) -> std::invoke_result_t<Fn> {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(StorageError::backend(base::AnyError(std::string(what) + ": " + e.what())));
  } catch (...) {
    return std::unexpected(StorageError::backend(base::AnyError(std::string(what))));
  }
}
}  // namespace multimap_detail

// The values of one key in ascending order from `next`, descending from `next_back`; each value is yielded once
// however the two ends are mixed. A set held in a subtree is read page by page; after a failed step every
// later step is PreviousIo.
template <Key V>
class MultimapValue {
 public:
  using ValueGuard = multimap_detail::Guard<V>;
  using Step = std::expected<std::optional<ValueGuard>, StorageError>;

  MultimapValue() = default;
  MultimapValue(MultimapValue&&) noexcept = default;
  MultimapValue& operator=(MultimapValue&&) noexcept = default;

  // Values already copied out of the file (an inline set, or a set that was removed).
  static MultimapValue owned(std::vector<std::vector<uint8_t>> values) {
    MultimapValue v;
    v.left_ = values.size();
    v.back_ = values.size();
    v.values_ = std::move(values);
    return v;
  }

  // The value stored under a key in the outer tree: an inline set is decoded at once, a subtree is walked lazily
  // (no page is read until the first step). `keep_alive` pins what the pages belong to (a read snapshot).
  static std::expected<MultimapValue, StorageError> from_collection(Bytes stored,
                                                                    std::shared_ptr<TransactionalMemory> mem,
                                                                    ReadHint hint,
                                                                    std::shared_ptr<const void> keep_alive) {
    auto type = tree_store::collection_type(stored);
    if (!type) return std::unexpected(type.error());
    if (*type == tree_store::DynamicCollectionType::Inline) {
      auto values = tree_store::inline_values(stored.subspan(1), AsBtreeKey<V>::fixed_width());
      if (!values) return std::unexpected(values.error());
      return owned(std::move(*values));
    }
    auto header = tree_store::subtree_header(stored);
    if (!header) return std::unexpected(header.error());
    MultimapValue v;
    v.left_ = header->length;
    v.range_ = std::make_unique<SubRange>(SubRange::from_bounds(Bound::unbounded(), Bound::unbounded(), header->root,
                                                               tree_store::page_source(std::move(mem)), hint,
                                                               header->checksum));
    v.keep_alive_ = std::move(keep_alive);
    return v;
  }

  Step next() { return step(true); }
  Step next_back() { return step(false); }

  // Values not yet yielded.
  uint64_t len() const { return left_; }
  bool is_empty() const { return left_ == 0; }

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
  using SubRange = tree_store::BtreeCursorRange<AsBtreeKey<V>, tree_store::keys::Unit>;

  Step step(bool front) {
    if (range_) {
      auto e = front ? range_->next() : range_->next_back();
      if (!e) return std::unexpected(e.error());
      if (!*e) return std::nullopt;
      if (left_ > 0) --left_;
      return multimap_detail::copied<V>((*e)->key());
    }
    if (front_ >= back_) return std::nullopt;
    const std::vector<uint8_t>& v = front ? values_[front_++] : values_[--back_];
    --left_;
    return multimap_detail::copied<V>(Bytes(v));
  }

  std::vector<std::vector<uint8_t>> values_;
  size_t front_ = 0;
  size_t back_ = 0;
  std::unique_ptr<SubRange> range_;
  uint64_t left_ = 0;
  std::shared_ptr<const void> keep_alive_;
};

// Keys of a range in ascending order (descending through next_back), each with its values.
template <Key K, Key V>
class MultimapRange {
 public:
  using KeyGuard = multimap_detail::Guard<K>;
  using Item = std::pair<KeyGuard, MultimapValue<V>>;
  using Step = std::expected<std::optional<Item>, StorageError>;
  using Inner = tree_store::BtreeCursorRange<AsBtreeKey<K>, tree_store::keys::ByteString>;

  MultimapRange(Inner inner, std::shared_ptr<TransactionalMemory> mem, ReadHint hint,
                std::shared_ptr<const void> keep_alive)
      : inner_(std::move(inner)), mem_(std::move(mem)), hint_(hint), keep_alive_(std::move(keep_alive)) {}

  Step next() { return step(true); }
  Step next_back() { return step(false); }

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
  Step step(bool front) {
    auto e = front ? inner_.next() : inner_.next_back();
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::nullopt;
    auto values = MultimapValue<V>::from_collection((*e)->value(), mem_, hint_, keep_alive_);
    if (!values) return std::unexpected(values.error());
    return Item(multimap_detail::copied<K>((*e)->key()), std::move(*values));
  }

  Inner inner_;
  std::shared_ptr<TransactionalMemory> mem_;
  ReadHint hint_;
  std::shared_ptr<const void> keep_alive_;
};

template <Key K, Key V>
class MultimapTable {
 public:
  using KeyT = typename K::value_type;
  using ValueT = typename V::value_type;
  using TK = AsBtreeKey<K>;
  using TV = AsBtreeKey<V>;
  using Outer = tree_store::BtreeMut<TK, tree_store::keys::ByteString>;

  MultimapTable(MultimapTable&&) noexcept = default;
  MultimapTable& operator=(MultimapTable&&) noexcept = default;

  // Opens (creating when missing) a multimap table; TableIsNotMultimap for a normal table of that name.
  static std::expected<MultimapTable, TableError> open(WriteTransaction& txn, std::string_view name,
                                                       SourceLocation at) {
    auto types = detail::type_facts<K, V>();
    if (!types) return std::unexpected(TableError(std::move(types.error())));
    auto opened = txn.open_tree(name, TableKind::Multimap, *types, std::move(at));
    if (!opened) return std::unexpected(std::move(opened.error()));
    return MultimapTable(std::make_unique<State>(std::move(*opened)));
  }

  // True when the value was already in the key's set (nothing changes then), false when it was added.
  std::expected<bool, StorageError> insert(const KeyT& key, const ValueT& value) {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto enc = encode_for_insert<K, V>(key, value);
    if (!enc) return std::unexpected(std::move(enc.error()));
    return guarded([&]() -> std::expected<bool, StorageError> {
      auto added = ops().insert(Bytes(enc->first), Bytes(enc->second));
      if (!added) return std::unexpected(added.error());
      if (*added) ++s_->length;
      return !*added;
    });
  }

  // True when the value was in the key's set and is now removed; a set that loses its last value loses its key.
  std::expected<bool, StorageError> remove(const KeyT& key, const ValueT& value) {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    auto v = try_as_bytes<V>(value);
    if (!v) return std::unexpected(std::move(v.error()));
    return guarded([&]() -> std::expected<bool, StorageError> {
      auto removed = ops().remove(Bytes(*k), Bytes(*v));
      if (removed && *removed) --s_->length;
      return removed;
    });
  }

  // Removes the key with all its values and returns them (empty when the key was absent).
  std::expected<MultimapValue<V>, StorageError> remove_all(const KeyT& key) {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return guarded([&]() -> std::expected<MultimapValue<V>, StorageError> {
      auto values = ops().remove_all(Bytes(*k));
      if (!values) return std::unexpected(values.error());
      s_->length -= values->size();
      return MultimapValue<V>::owned(std::move(*values));
    });
  }

  // The key's values; empty when the key is absent.
  std::expected<MultimapValue<V>, StorageError> get(const KeyT& key) const {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return guarded([&]() -> std::expected<MultimapValue<V>, StorageError> {
      auto found = s_->outer.get(Bytes(*k));
      if (!found) return std::unexpected(found.error());
      if (!*found) return MultimapValue<V>{};
      auto stored = (*found)->bytes();
      const std::vector<uint8_t> copy(stored.begin(), stored.end());
      found->reset();
      return MultimapValue<V>::from_collection(Bytes(copy), s_->reg.context()->memory(), ReadHint::MaybeDirty, nullptr);
    });
  }

  // The keys of the range in order, each with its values.
  std::expected<MultimapRange<K, V>, StorageError> range(const TableBound<K>& start, const TableBound<K>& end) const {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    auto r = s_->outer.range(std::move(*s), std::move(*e));
    if (!r) return std::unexpected(r.error());
    return MultimapRange<K, V>(std::move(*r), s_->reg.context()->memory(), ReadHint::MaybeDirty, nullptr);
  }
  auto iter() const { return range(TableBound<K>::unbounded(), TableBound<K>::unbounded()); }

  // The number of stored (key, value) pairs.
  uint64_t len() const { return s_->length; }
  bool is_empty() const { return s_->length == 0; }

 private:
  // The handle's state: its registration in the transaction, the outer tree and the number of stored pairs.
  // Dropping it stages the outer tree's root and that number.
  struct State {
    explicit State(OpenTree opened)
        : reg(std::move(opened)), outer(reg.root(), reg.context(), reg.freed(), reg.guard()), length(reg.length()) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { reg.close(outer.root(), length); }

    OpenTree reg;
    Outer outer;
    uint64_t length;
  };
  explicit MultimapTable(std::unique_ptr<State> s) : s_(std::move(s)) {}

  tree_store::MultimapTable<TK, TV> ops() { return tree_store::MultimapTable<TK, TV>(s_->outer, s_->reg.context(), s_->reg.freed()); }

  // A caller-supplied type that throws poisons the transaction; the exception does not leave the engine.
  template <class Fn>
  auto guarded(Fn&& f) const -> std::invoke_result_t<Fn> {
    bool threw = true;
    auto r = multimap_detail::caught("multimap table operation failed", [&]() -> std::invoke_result_t<Fn> {
      auto out = f();
      threw = false;
      return out;
    });
    if (threw) s_->reg.transaction().poison();
    return r;
  }

  std::unique_ptr<State> s_;
};

template <Key K, Key V>
class ReadOnlyMultimapTable {
 public:
  using KeyT = typename K::value_type;
  using TK = AsBtreeKey<K>;
  using OuterRange = typename MultimapRange<K, V>::Inner;

  ReadOnlyMultimapTable(std::string name, std::optional<BtreeHeader> root, uint64_t length,
                        std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<const void> guard)
      : name_(std::move(name)), root_(root), length_(length), mem_(std::move(mem)), guard_(std::move(guard)) {}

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
    std::optional<tree_store::PageNumber> root;
    std::optional<tree_store::Checksum> root_checksum;
    if (root_) root = root_->root, root_checksum = root_->checksum;
    return MultimapRange<K, V>(OuterRange::from_bounds(std::move(*s), std::move(*e), root,
                                                       tree_store::page_source(mem_), ReadHint::Committed,
                                                       root_checksum),
                               mem_, ReadHint::Committed, guard_);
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
