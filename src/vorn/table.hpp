// Typed tables: the writable handle `Table` of a write transaction and the read-only handle `ReadOnlyTable` of a
// read transaction, with key-ordered ranges, removal by key, extract-if and retain-in.
//
// A Table owns its tree's root until it is dropped; then the root and entry count are staged in the
// transaction's table tree. A Range borrows its table: the table must not change while the range is used. An
// ExtractIf borrows its table exclusively until it is dropped; dropping it applies every removal it yielded.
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

#include "vorn/error.hpp"
#include "vorn/table_tree.hpp"
#include "vorn/transactions.hpp"
#include "vorn/tree_store/btree_extract_if.hpp"
#include "vorn/tree_store/btree_range.hpp"

namespace vorn {

using tree_store::Bound;

// A guard over stored bytes of type T; `value()` decodes them.
template <Value T, class G>
class TypedGuard {
 public:
  explicit TypedGuard(G guard) : guard_(std::move(guard)) {}
  Bytes bytes() const { return guard_.bytes(); }
  std::expected<typename T::value_type, StorageError> value() const { return T::from_bytes(guard_.bytes()); }

 private:
  G guard_;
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
// Tree-level types that also decode with the user types (the extract-if pass hands decoded pairs to the
// predicate). Same order and widths as AsBtreeKey / AsBtreeValue.
template <Key K>
struct DecodingKey : AsBtreeKey<K> {
  static auto from_bytes(Bytes b) { return K::from_bytes(b); }
};
template <Value V>
struct DecodingValue : AsBtreeValue<V> {
  static auto from_bytes(Bytes b) { return V::from_bytes(b); }
};

// Bytes of a range entry: a shared handle on its leaf and where the key or value lies in it. Lighter to build,
// move and drop than a general access guard, which range steps would otherwise do twice per entry.
struct PageSlice {
  tree_store::PageImpl page;
  uint64_t offset = 0;
  uint64_t len = 0;
  Bytes bytes() const { return page.memory().subspan(offset, len); }
};
}  // namespace table_detail

// Entries in ascending key order (or descending through next_back). After a failure only PreviousIo.
template <Key K, Value V>
class Range {
 public:
  using KeyGuard = TypedGuard<K, table_detail::PageSlice>;
  using ValueGuard = TypedGuard<V, table_detail::PageSlice>;
  using Item = std::pair<KeyGuard, ValueGuard>;
  using Inner = tree_store::BtreeCursorRange<AsBtreeKey<K>, AsBtreeValue<V>>;

  Range(Inner inner, std::shared_ptr<const void> guard) : inner_(std::move(inner)), guard_(std::move(guard)) {}

  std::expected<std::optional<Item>, StorageError> next() { return step(true); }
  std::expected<std::optional<Item>, StorageError> next_back() { return step(false); }

 private:
  std::expected<std::optional<Item>, StorageError> step(bool front) {
    if (failed_) return std::unexpected(StorageError(StorageErrorKind::PreviousIo));
    auto e = front ? inner_.next() : inner_.next_back();
    if (!e) {
      failed_ = true;
      return std::unexpected(std::move(e.error()));
    }
    if (!*e) return std::nullopt;
    auto& entry = **e;
    const uint64_t size = entry.page.memory().size();
    const auto [ks, ke] = entry.key_range;
    const auto [vs, ve] = entry.value_range;
    if (ks > ke || ke > size || vs > ve || ve > size) {
      failed_ = true;
      return std::unexpected(tree_store::leaf_corrupted(entry.page.get_page_number(), "entry outside the page"));
    }
    // The key shares the entry's page handle; the value takes it over.
    KeyGuard key(table_detail::PageSlice{entry.page, ks, ke - ks});
    return std::expected<std::optional<Item>, StorageError>(
        std::in_place, std::in_place, std::move(key), ValueGuard(table_detail::PageSlice{std::move(entry.page), vs, ve - vs}));
  }

  Inner inner_;
  std::shared_ptr<const void> guard_;
  bool failed_ = false;
};

// Removes and yields the entries of a key range that the predicate accepts. Dropping it applies the removals
// of every yielded entry; an entry the scan did not reach stays. A failure or a throwing predicate poisons the
// write transaction.
template <Key K, Value V, class F>
class ExtractIf {
 public:
  struct Adapter {
    F f;
    bool operator()(std::expected<typename K::value_type, StorageError> k,
                    std::expected<typename V::value_type, StorageError> v) {
      if (!k || !v) throw std::runtime_error("stored entry cannot be decoded");
      return f(*k, *v);
    }
  };
  using TK = table_detail::DecodingKey<K>;
  using TV = table_detail::DecodingValue<V>;
  using Inner = tree_store::extract_if::BtreeExtractIf<TK, TV, Adapter>;
  using KeyGuard = TypedGuard<K, tree_store::AccessGuard<TK>>;
  using ValueGuard = TypedGuard<V, tree_store::AccessGuard<TV>>;
  using Item = std::pair<KeyGuard, ValueGuard>;

  explicit ExtractIf(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::expected<std::optional<Item>, StorageError> next() {
    auto r = inner_->next();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return Item{KeyGuard(std::move((*r)->first)), ValueGuard(std::move((*r)->second))};
  }
  // Applies the pending removals now; the first error of the pass.
  std::expected<void, StorageError> close() { return inner_->close(); }

 private:
  std::unique_ptr<Inner> inner_;
};

template <Key K, Value V>
class Table {
 public:
  using ValueGuard = TypedGuard<V, tree_store::AccessGuard<AsBtreeValue<V>>>;
  using KeyT = typename K::value_type;
  using ValueT = typename V::value_type;

  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) noexcept = default;

  // Opens (creating when missing) a writable table through the transaction's table door.
  static std::expected<Table, TableError> open(WriteTransaction& txn, std::string_view name, SourceLocation at) {
    auto types = detail::type_facts<K, V>();
    if (!types) return std::unexpected(TableError(std::move(types.error())));
    auto opened = txn.open_tree(name, TableKind::Normal, *types, std::move(at));
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto state = std::make_unique<State>(std::move(*opened));
    return Table(std::move(state));
  }

  // The previous value when the key was present. Size limits are checked before any page is touched.
  std::expected<std::optional<ValueGuard>, StorageError> insert(const KeyT& key, const ValueT& value) {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto enc = encode_for_insert<K, V>(key, value);
    if (!enc) return std::unexpected(std::move(enc.error()));
    return guarded([&]() -> std::expected<std::optional<ValueGuard>, StorageError> {
      auto r = tree().insert(Bytes(enc->first), Bytes(enc->second));
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return std::nullopt;
      return ValueGuard(std::move(**r));
    });
  }

  std::expected<std::optional<ValueGuard>, StorageError> get(const KeyT& key) const {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return guarded([&]() -> std::expected<std::optional<ValueGuard>, StorageError> {
      auto r = s_->tree.get(Bytes(*k));
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return std::nullopt;
      return ValueGuard(std::move(**r));
    });
  }

  // The removed value, or none when the key was absent.
  std::expected<std::optional<ValueGuard>, StorageError> remove(const KeyT& key) {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    return guarded([&]() -> std::expected<std::optional<ValueGuard>, StorageError> {
      auto r = tree().remove(Bytes(*k));
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return std::nullopt;
      // The in-place guard takes the pair out of its leaf when released: keep a copy and release it now.
      auto bytes = (*r)->bytes();
      auto copy = tree_store::AccessGuard<AsBtreeValue<V>>::copied(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      r->reset();
      return ValueGuard(std::move(copy));
    });
  }

  std::expected<Range<K, V>, StorageError> range(const TableBound<K>& start, const TableBound<K>& end) const {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    auto r = s_->tree.range(std::move(*s), std::move(*e));
    if (!r) return std::unexpected(std::move(r.error()));
    return Range<K, V>(std::move(*r), nullptr);
  }
  std::expected<Range<K, V>, StorageError> iter() const {
    return range(TableBound<K>::unbounded(), TableBound<K>::unbounded());
  }

  // Entries of [start, end] that `pred(key, value)` accepts are removed as the iterator is stepped.
  template <class F>
  std::expected<ExtractIf<K, V, F>, StorageError> extract_from_if(const TableBound<K>& start,
                                                                   const TableBound<K>& end, F pred) {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    using Inner = typename ExtractIf<K, V, F>::Inner;
    auto& t = tree();
    tree_store::CursorTree cursor_tree{t.root_record(), t.context().allocator(), t.context().tracker(),
                                       t.context().edits(), *t.shared_freed(), {}};
    auto inner = std::make_unique<Inner>(
        tree_store::RangeMut<typename ExtractIf<K, V, F>::TK, typename ExtractIf<K, V, F>::TV>(std::move(cursor_tree), std::move(*s), std::move(*e)),
        typename ExtractIf<K, V, F>::Adapter{std::move(pred)}, t.context());
    return ExtractIf<K, V, F>(std::move(inner));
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

  uint64_t len() const { return s_->len(); }
  std::expected<bool, StorageError> is_empty() const {
    if (auto ok = s_->reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    auto t = s_->tree.read_tree();
    if (!t) return std::unexpected(std::move(t.error()));
    return !t->root() || t->root()->length == 0;
  }

 private:
  // The handle's state: its registration in the transaction and its tree. Dropping it stages the tree's root.
  struct State {
    explicit State(OpenTree opened)
        : reg(std::move(opened)), tree(reg.root(), reg.context(), reg.freed(), reg.guard()) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { reg.close(tree.root(), len()); }
    uint64_t len() const { return tree.root() ? tree.root()->length : 0; }

    OpenTree reg;
    TypedBtreeMut<K, V> tree;
  };
  explicit Table(std::unique_ptr<State> s) : s_(std::move(s)) {}

  TypedBtreeMut<K, V>& tree() { return s_->tree; }
  // An exception of a caller-supplied type never leaves the engine; the transaction is poisoned.
  template <class Fn>
  auto guarded(Fn&& f) const -> std::invoke_result_t<Fn> {
    try {
      return f();
    } catch (const std::exception& e) {
      s_->reg.transaction().poison();
      return std::unexpected(StorageError::backend(base::AnyError(std::string("table operation failed: ") + e.what())));
    } catch (...) {
      s_->reg.transaction().poison();
      return std::unexpected(StorageError::backend(base::AnyError("table operation failed")));
    }
  }

  std::unique_ptr<State> s_;
};

template <Key K, Value V>
class ReadOnlyTable {
 public:
  using ValueGuard = TypedGuard<V, tree_store::AccessGuard<AsBtreeValue<V>>>;
  using KeyT = typename K::value_type;

  ReadOnlyTable(std::string name, TypedBtree<K, V> tree, std::shared_ptr<TransactionalMemory> mem,
                std::shared_ptr<const void> guard)
      : name_(std::move(name)), tree_(std::move(tree)), mem_(std::move(mem)), guard_(std::move(guard)) {
    if (tree_.root_page()) source_ = std::make_shared<tree_store::PinnedRootPageSource>(*tree_.root_page(), mem_);
    else source_ = tree_store::page_source(mem_);
  }

  std::expected<std::optional<ValueGuard>, StorageError> get(const KeyT& key) const {
    auto k = try_as_bytes<K>(key);
    if (!k) return std::unexpected(std::move(k.error()));
    try {
      auto r = tree_.get(Bytes(*k));
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return std::nullopt;
      return ValueGuard(std::move(**r));
    } catch (const std::exception& e) {
      return std::unexpected(StorageError::backend(base::AnyError(std::string("table read failed: ") + e.what())));
    }
  }
  std::expected<Range<K, V>, StorageError> range(const TableBound<K>& start, const TableBound<K>& end) const {
    auto s = start.encode();
    if (!s) return std::unexpected(std::move(s.error()));
    auto e = end.encode();
    if (!e) return std::unexpected(std::move(e.error()));
    std::optional<tree_store::PageNumber> root;
    if (tree_.root()) root = tree_.root()->root;
    return Range<K, V>(Range<K, V>::Inner::from_bounds(std::move(*s), std::move(*e), root,
                                                       source_, ReadHint::Committed),
                       guard_);
  }
  std::expected<Range<K, V>, StorageError> iter() const {
    return range(TableBound<K>::unbounded(), TableBound<K>::unbounded());
  }
  uint64_t len() const { return tree_.root() ? tree_.root()->length : 0; }
  bool is_empty() const { return len() == 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  TypedBtree<K, V> tree_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<const void> guard_;
  std::shared_ptr<const tree_store::PageSource> source_;  // shared by the ranges of this table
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
  const TableTree& tt = txn.table_tree();
  auto def = tt.template get_table<K, V>(name, TableKind::Normal);
  if (!def) return std::unexpected(std::move(def.error()));
  if (!*def) return std::unexpected(TableError::does_not_exist(name));
  auto tree = TypedBtree<K, V>::open((*def)->root(), ReadHint::Committed, tt.guard(), tt.memory());
  if (!tree) return std::unexpected(TableError(std::move(tree.error())));
  return ReadOnlyTable<K, V>(std::string(name), std::move(*tree), tt.memory(), tt.guard());
}

}  // namespace vorn
