// Multimap tables over bytes: value sets (inline or a subtree walked lazily), key ranges with their sets, the
// writable outer tree of a write transaction and the read-only one of a snapshot.
#include <algorithm>
#include <exception>
#include <string>

#include "vorn/table_core.hpp"
#include "vorn/table_core_detail.hpp"
#include "vorn/transactions.hpp"
#include "vorn/tree_store/btree_multimap.hpp"

namespace vorn::table_core {

// --- value sets -------------------------------------------------------------------------------------------------

struct ValueSet::Impl {
  std::vector<std::vector<uint8_t>> values;  // an inline set, or a removed one: yielded from both ends
  size_t front = 0;
  size_t back = 0;
  std::optional<tree_store::BtreeCursorRange> range;  // a set held in a subtree
  uint64_t left = 0;
  std::shared_ptr<const void> keep_alive;

  ValueStep step(bool is_front) {
    if (range) {
      auto e = is_front ? range->next() : range->next_back();
      if (!e) return std::unexpected(e.error());
      if (!*e) return std::nullopt;
      if (left > 0) --left;
      const Bytes key = (*e)->key();
      return BytesGuard(std::move((*e)->page.mem), key);
    }
    if (front >= back) return std::nullopt;
    std::vector<uint8_t>& v = is_front ? values[front++] : values[--back];
    --left;
    auto own = std::make_shared<const std::vector<uint8_t>>(std::move(v));
    const Bytes view(*own);
    return BytesGuard(std::move(own), view);
  }
};

ValueSet::ValueSet() : impl_(std::make_unique<Impl>()) {}
ValueSet::ValueSet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ValueSet::ValueSet(ValueSet&&) noexcept = default;
ValueSet& ValueSet::operator=(ValueSet&&) noexcept = default;
ValueSet::~ValueSet() = default;

ValueSet ValueSet::owned(std::vector<std::vector<uint8_t>> values) {
  auto impl = std::make_unique<Impl>();
  impl->left = values.size();
  impl->back = values.size();
  impl->values = std::move(values);
  return ValueSet(std::move(impl));
}

ValueStep ValueSet::next() { return impl_ ? impl_->step(true) : ValueStep(std::nullopt); }
ValueStep ValueSet::next_back() { return impl_ ? impl_->step(false) : ValueStep(std::nullopt); }
uint64_t ValueSet::len() const { return impl_ ? impl_->left : 0; }

namespace {

// The set stored under a key in the outer tree: an inline set is decoded at once, a subtree is walked lazily (no
// page is read until the first step). `keep_alive` pins what the pages belong to (a read snapshot).
std::expected<ValueSet, StorageError> from_collection(Bytes stored, const TreeTypes& value_types,
                                                      std::shared_ptr<TransactionalMemory> mem, ReadHint hint,
                                                      std::shared_ptr<const void> keep_alive) {
  auto type = tree_store::collection_type(stored);
  if (!type) return std::unexpected(type.error());
  if (*type == tree_store::DynamicCollectionType::Inline) {
    auto values = tree_store::inline_values(stored.subspan(1), value_types.key_width);
    if (!values) return std::unexpected(values.error());
    return ValueSet::owned(std::move(*values));
  }
  auto header = tree_store::subtree_header(stored);
  if (!header) return std::unexpected(header.error());
  auto impl = std::make_unique<ValueSet::Impl>();
  impl->left = header->length;
  impl->range.emplace(tree_store::BtreeCursorRange::from_bounds(value_types, Bound::unbounded(), Bound::unbounded(),
                                                                header->root, tree_store::page_source(std::move(mem)),
                                                                hint, header->checksum));
  impl->keep_alive = std::move(keep_alive);
  return ValueSet(std::move(impl));
}

}  // namespace

// --- key ranges -------------------------------------------------------------------------------------------------

struct KeySetRange::Impl {
  tree_store::BtreeCursorRange inner;
  TreeTypes value_types;
  std::shared_ptr<TransactionalMemory> mem;
  ReadHint hint;
  std::shared_ptr<const void> keep_alive;

  KeySetStep step(bool front) {
    auto e = front ? inner.next() : inner.next_back();
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::nullopt;
    auto values = from_collection((*e)->value(), value_types, mem, hint, keep_alive);
    if (!values) return std::unexpected(values.error());
    const Bytes key = (*e)->key();
    return std::pair<BytesGuard, ValueSet>(BytesGuard(std::move((*e)->page.mem), key), std::move(*values));
  }
};

KeySetRange::KeySetRange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KeySetRange::KeySetRange(KeySetRange&&) noexcept = default;
KeySetRange& KeySetRange::operator=(KeySetRange&&) noexcept = default;
KeySetRange::~KeySetRange() = default;
KeySetStep KeySetRange::next() { return impl_->step(true); }
KeySetStep KeySetRange::next_back() { return impl_->step(false); }

// --- writable multimap ------------------------------------------------------------------------------------------

// The handle's registration, the outer tree, the number of stored pairs and the set of the key changed last;
// dropping it writes that set back and stages root and number.
//
// Changes to one key in a row (the common way of filling or thinning a multimap) are made to the held set in
// memory: the outer tree is searched once when the key changes, not once per pair. Every other operation, and
// the end of the handle, writes the held set back first, so the outer tree is current whenever it is read.
struct WritableMultimap::State {
  State(OpenTree opened, const TreeTypes& key_types, const TreeTypes& values)
      : reg(std::move(opened)), outer(key_types, reg.root(), reg.context(), reg.freed(), reg.guard()),
        length(reg.length()), value_types(values), table(outer, value_types, reg.context(), reg.freed()) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // A failed write-back has poisoned the transaction, which then refuses to commit.
    if (reg.usable()) {
      try {
        (void)settle();
      } catch (...) {  // a caller-supplied key order that throws
        reg.transaction().poison();
      }
    }
    reg.close(outer.root(), length);
  }

  // Writes the held set back to the outer tree and lets it go.
  std::expected<void, StorageError> settle() {
    if (!held) return {};
    auto r = table.write_back(*held);
    held.reset();
    return r;
  }

  // The held set of `key`, after writing back another key's.
  std::expected<tree_store::HeldSet*, StorageError> hold(Bytes key) {
    if (held && std::ranges::equal(held->key, key)) return &*held;
    if (auto r = settle(); !r) return std::unexpected(r.error());
    held.emplace();
    if (auto r = table.hold(*held, key); !r) {
      held.reset();
      return std::unexpected(r.error());
    }
    return &*held;
  }

  // A caller-supplied type that throws poisons the transaction; the exception does not leave the engine.
  template <class Fn>
  auto guarded(Fn&& f) -> std::invoke_result_t<Fn> {
    if (auto ok = reg.usable(); !ok) return std::unexpected(std::move(ok.error()));
    try {
      return f();
    } catch (const std::exception& e) {
      held.reset();
      reg.transaction().poison();
      return std::unexpected(
          StorageError::backend(base::AnyError(std::string("multimap table operation failed: ") + e.what())));
    } catch (...) {
      held.reset();
      reg.transaction().poison();
      return std::unexpected(StorageError::backend(base::AnyError("multimap table operation failed")));
    }
  }

  OpenTree reg;
  tree_store::BtreeMut outer;
  uint64_t length;
  TreeTypes value_types;
  tree_store::MultimapTable table;
  std::optional<tree_store::HeldSet> held;
};

std::expected<WritableMultimap, TableError> WritableMultimap::open(WriteTransaction& txn, std::string_view name,
                                                                   const TableTypes& types,
                                                                   const TreeTypes& key_types,
                                                                   const TreeTypes& value_types, SourceLocation at) {
  auto opened = txn.open_tree(name, TableKind::Multimap, types, std::move(at));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return WritableMultimap(std::make_unique<State>(std::move(*opened), key_types, value_types));
}

WritableMultimap::WritableMultimap(std::unique_ptr<State> s) : s_(std::move(s)) {}
WritableMultimap::WritableMultimap(WritableMultimap&&) noexcept = default;
WritableMultimap& WritableMultimap::operator=(WritableMultimap&&) noexcept = default;
WritableMultimap::~WritableMultimap() = default;

std::expected<void, StorageError> WritableMultimap::usable() const { return s_->reg.usable(); }

std::expected<bool, StorageError> WritableMultimap::insert(Bytes key, Bytes value) {
  return s_->guarded([&]() -> std::expected<bool, StorageError> {
    auto set = s_->hold(key);
    if (!set) return std::unexpected(set.error());
    auto added = s_->table.insert_into(**set, value);
    if (added && *added) ++s_->length;
    return added;
  });
}

std::expected<bool, StorageError> WritableMultimap::remove(Bytes key, Bytes value) {
  return s_->guarded([&]() -> std::expected<bool, StorageError> {
    auto set = s_->hold(key);
    if (!set) return std::unexpected(set.error());
    auto removed = s_->table.remove_from(**set, value);
    if (removed && *removed) --s_->length;
    return removed;
  });
}

std::expected<ValueSet, StorageError> WritableMultimap::remove_all(Bytes key) {
  return s_->guarded([&]() -> std::expected<ValueSet, StorageError> {
    if (auto r = s_->settle(); !r) return std::unexpected(r.error());
    auto values = s_->table.remove_all(key);
    if (!values) return std::unexpected(values.error());
    s_->length -= values->size();
    return ValueSet::owned(std::move(*values));
  });
}

std::expected<ValueSet, StorageError> WritableMultimap::get(Bytes key) const {
  return s_->guarded([&]() -> std::expected<ValueSet, StorageError> {
    if (auto r = s_->settle(); !r) return std::unexpected(r.error());
    auto found = s_->outer.get(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return ValueSet{};
    auto stored = (*found)->bytes();
    const std::vector<uint8_t> copy(stored.begin(), stored.end());
    found->reset();
    return from_collection(Bytes(copy), s_->value_types, s_->reg.context()->memory(), ReadHint::MaybeDirty,
                           nullptr);
  });
}

std::expected<KeySetRange, StorageError> WritableMultimap::range(Bound start, Bound end) const {
  return s_->guarded([&]() -> std::expected<KeySetRange, StorageError> {
    if (auto r = s_->settle(); !r) return std::unexpected(r.error());
    auto r = s_->outer.range(std::move(start), std::move(end));
    if (!r) return std::unexpected(r.error());
    return KeySetRange(std::make_unique<KeySetRange::Impl>(KeySetRange::Impl{
        std::move(*r), s_->value_types, s_->reg.context()->memory(), ReadHint::MaybeDirty, nullptr}));
  });
}

uint64_t WritableMultimap::len() const { return s_->length; }

// --- read-only multimap -----------------------------------------------------------------------------------------

struct ReadableMultimap::State {
  std::string name;
  std::optional<BtreeHeader> root;
  uint64_t length;
  TreeTypes key_types;
  TreeTypes value_types;
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<const void> guard;
};

std::expected<ReadableMultimap, TableError> ReadableMultimap::open(const ReadTransaction& txn, std::string_view name,
                                                                   const TypesOrError& types,
                                                                   const TreeTypes& key_types,
                                                                   const TreeTypes& value_types) {
  const TableTree& tt = txn.table_tree();
  auto def = checked_definition(tt, name, TableKind::Multimap, types);
  if (!def) return std::unexpected(std::move(def.error()));
  if (!*def) return std::unexpected(TableError::does_not_exist(name));
  return ReadableMultimap(std::make_unique<State>(State{std::string(name), (*def)->root(), (*def)->length(),
                                                        key_types, value_types, tt.memory(), tt.guard()}));
}

ReadableMultimap::ReadableMultimap(std::unique_ptr<State> s) : s_(std::move(s)) {}
ReadableMultimap::ReadableMultimap(ReadableMultimap&&) noexcept = default;
ReadableMultimap& ReadableMultimap::operator=(ReadableMultimap&&) noexcept = default;
ReadableMultimap::~ReadableMultimap() = default;

std::expected<KeySetRange, StorageError> ReadableMultimap::range(Bound start, Bound end) const {
  std::optional<tree_store::PageNumber> root;
  std::optional<tree_store::Checksum> root_checksum;
  if (s_->root) root = s_->root->root, root_checksum = s_->root->checksum;
  return KeySetRange(std::make_unique<KeySetRange::Impl>(KeySetRange::Impl{
      tree_store::BtreeCursorRange::from_bounds(s_->key_types, std::move(start), std::move(end), root,
                                                tree_store::page_source(s_->mem), ReadHint::Committed, root_checksum),
      s_->value_types, s_->mem, ReadHint::Committed, s_->guard}));
}

uint64_t ReadableMultimap::len() const { return s_->length; }
const std::string& ReadableMultimap::name() const { return s_->name; }

}  // namespace vorn::table_core
