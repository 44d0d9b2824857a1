// The byte-level side of the typed tables: a table's trees driven with encoded keys and values, compiled once in
// table_core.cpp and multimap_core.cpp. `Table`, `MultimapTable` and their read-only forms (table.hpp,
// multimap_table.hpp) encode, call these and decode; nothing here depends on a key or value type.
//
// Every call through a handle whose write transaction has ended answers TransactionCompleted. An exception thrown
// by a caller-supplied type's operation (its order, met inside the tree) never leaves the engine: it becomes a
// Backend error and poisons the write transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/key_bytes.hpp"
#include "vorn/table_definition.hpp"
#include "vorn/tree_store/btree_bound.hpp"

namespace vorn {

class WriteTransaction;
class ReadTransaction;
using tree_store::Bound;

// Stored bytes of a key or value and what keeps them alive (a shared page, or a copy).
class BytesGuard {
 public:
  BytesGuard() = default;
  BytesGuard(std::shared_ptr<const void> owner, Bytes bytes) : owner_(std::move(owner)), bytes_(bytes) {}
  static BytesGuard copied(Bytes bytes);
  Bytes bytes() const { return bytes_; }

 private:
  std::shared_ptr<const void> owner_;
  Bytes bytes_;
};

namespace table_core {

// A table handle's key and value type facts, or the error describing them failed with.
using TypesOrError = std::expected<TableTypes, StorageError>;

using Entry = std::pair<BytesGuard, BytesGuard>;
using EntryStep = std::expected<std::optional<Entry>, StorageError>;

// Entries of one tree between two bounds, ascending from `next`, descending from `next_back`. After a failed step
// only PreviousIo.
class EntryRange {
 public:
  struct Impl;
  explicit EntryRange(std::unique_ptr<Impl> impl);
  EntryRange(EntryRange&&) noexcept;
  EntryRange& operator=(EntryRange&&) noexcept;
  ~EntryRange();

  EntryStep next();
  EntryStep next_back();

 private:
  std::unique_ptr<Impl> impl_;
};

// The predicate of an extract-if pass over encoded entries; it may throw (the step then fails).
using ExtractPredicate = std::function<bool(Bytes key, Bytes value)>;

// Removes and yields the entries the predicate accepts; dropping it applies the removals of every yielded entry.
class EntryExtract {
 public:
  struct Impl;
  explicit EntryExtract(std::unique_ptr<Impl> impl);
  EntryExtract(EntryExtract&&) noexcept;
  EntryExtract& operator=(EntryExtract&&) noexcept;
  ~EntryExtract();

  EntryStep next();
  // Applies the pending removals now; the first error of the pass.
  std::expected<void, StorageError> close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The tree of one open normal table of a write transaction. Dropping it stages the tree's root in the transaction.
class WritableTree {
 public:
  static std::expected<WritableTree, TableError> open(WriteTransaction& txn, std::string_view name,
                                                      const TableTypes& types, const TreeTypes& tree_types,
                                                      SourceLocation at);
  WritableTree(WritableTree&&) noexcept;
  WritableTree& operator=(WritableTree&&) noexcept;
  ~WritableTree();

  // TransactionCompleted once the transaction has ended.
  std::expected<void, StorageError> usable() const;

  // The previous value when the key was present.
  std::expected<std::optional<BytesGuard>, StorageError> insert(Bytes key, Bytes value);
  std::expected<std::optional<BytesGuard>, StorageError> get(Bytes key) const;
  // The removed value (a copy), or none when the key was absent.
  std::expected<std::optional<BytesGuard>, StorageError> remove(Bytes key);
  std::expected<EntryRange, StorageError> range(Bound start, Bound end) const;
  std::expected<EntryExtract, StorageError> extract_from_if(Bound start, Bound end, ExtractPredicate pred);
  uint64_t len() const;
  std::expected<bool, StorageError> is_empty() const;

 private:
  struct State;
  explicit WritableTree(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The tree of a normal table in a read transaction's snapshot.
class ReadableTree {
 public:
  // TableDoesNotExist when the snapshot has no such table; the stored definition is checked against `types`.
  static std::expected<ReadableTree, TableError> open(const ReadTransaction& txn, std::string_view name,
                                                      const TypesOrError& types, const TreeTypes& tree_types);
  ReadableTree(ReadableTree&&) noexcept;
  ReadableTree& operator=(ReadableTree&&) noexcept;
  ~ReadableTree();

  std::expected<std::optional<BytesGuard>, StorageError> get(Bytes key) const;
  std::expected<EntryRange, StorageError> range(Bound start, Bound end) const;
  uint64_t len() const;
  const std::string& name() const;

 private:
  struct State;
  explicit ReadableTree(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// --- multimap tables -------------------------------------------------------------------------------------------

using ValueStep = std::expected<std::optional<BytesGuard>, StorageError>;

// The values of one key in ascending order from `next`, descending from `next_back`, each yielded once. A set
// held in a subtree is read page by page; after a failed step every later step is PreviousIo.
class ValueSet {
 public:
  struct Impl;
  ValueSet();
  explicit ValueSet(std::unique_ptr<Impl> impl);
  // Values already copied out of the file.
  static ValueSet owned(std::vector<std::vector<uint8_t>> values);
  ValueSet(ValueSet&&) noexcept;
  ValueSet& operator=(ValueSet&&) noexcept;
  ~ValueSet();

  ValueStep next();
  ValueStep next_back();
  // Values not yet yielded.
  uint64_t len() const;

 private:
  std::unique_ptr<Impl> impl_;
};

using KeySetStep = std::expected<std::optional<std::pair<BytesGuard, ValueSet>>, StorageError>;

// Keys of a range with their value sets, ascending from `next`, descending from `next_back`.
class KeySetRange {
 public:
  struct Impl;
  explicit KeySetRange(std::unique_ptr<Impl> impl);
  KeySetRange(KeySetRange&&) noexcept;
  KeySetRange& operator=(KeySetRange&&) noexcept;
  ~KeySetRange();

  KeySetStep next();
  KeySetStep next_back();

 private:
  std::unique_ptr<Impl> impl_;
};

// The outer tree of one open multimap table of a write transaction; dropping it stages the root and pair count.
class WritableMultimap {
 public:
  // `value_types`: the order and width of the values, which are the keys of the per-key subtrees.
  static std::expected<WritableMultimap, TableError> open(WriteTransaction& txn, std::string_view name,
                                                          const TableTypes& types, const TreeTypes& key_types,
                                                          const TreeTypes& value_types, SourceLocation at);
  WritableMultimap(WritableMultimap&&) noexcept;
  WritableMultimap& operator=(WritableMultimap&&) noexcept;
  ~WritableMultimap();

  // TransactionCompleted once the transaction has ended.
  std::expected<void, StorageError> usable() const;

  // True when the value was added (it was not in the key's set).
  std::expected<bool, StorageError> insert(Bytes key, Bytes value);
  // True when the value was in the key's set and is now removed.
  std::expected<bool, StorageError> remove(Bytes key, Bytes value);
  std::expected<ValueSet, StorageError> remove_all(Bytes key);
  std::expected<ValueSet, StorageError> get(Bytes key) const;
  std::expected<KeySetRange, StorageError> range(Bound start, Bound end) const;
  uint64_t len() const;

 private:
  struct State;
  explicit WritableMultimap(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A multimap table of a read transaction's snapshot.
class ReadableMultimap {
 public:
  static std::expected<ReadableMultimap, TableError> open(const ReadTransaction& txn, std::string_view name,
                                                          const TypesOrError& types, const TreeTypes& key_types,
                                                          const TreeTypes& value_types);
  ReadableMultimap(ReadableMultimap&&) noexcept;
  ReadableMultimap& operator=(ReadableMultimap&&) noexcept;
  ~ReadableMultimap();

  std::expected<KeySetRange, StorageError> range(Bound start, Bound end) const;
  uint64_t len() const;
  const std::string& name() const;

 private:
  struct State;
  explicit ReadableMultimap(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace table_core
}  // namespace vorn
