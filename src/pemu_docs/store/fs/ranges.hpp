// Open ranges over the records table and the by-key index, and the stepping that turns rows into entries
// while filtering, from either end. Included by .cpp files only.
#pragma once

#include <memory>
#include <optional>

#include "pemu_docs/store/fs/bounds.hpp"
#include "pemu_docs/store/fs/tables.hpp"

namespace pemu::docs::store::fs {

vorn::TableBound<RecordsKey> engine_bound(const Bound<RecordsTuple>& b);
vorn::TableBound<ByKeyKey> engine_bound(const Bound<ByKeyTuple>& b);

// A records range of the write transaction's table (valid while the tables are unchanged) or of a snapshot
// (which it then keeps alive).
class RecordsRange {
 public:
  static Result<RecordsRange> with_bounds(const RecordsTable& table, const RecordsBounds& bounds);
  static Result<RecordsRange> with_bounds_static(std::shared_ptr<const ReadOnlyTables> snapshot,
                                                 const RecordsBounds& bounds);

  // Every row as an entry, from the front.
  std::optional<Result<SignedEntry>> next_map();
  // Rows whose key the filter admits (and non-empty ones unless include_empty), in the direction.
  std::optional<Result<SignedEntry>> next_filter_map(SortDirection dir, const KeyFilter& filter, bool include_empty);

 private:
  explicit RecordsRange(vorn::Range<RecordsKey, RecordsValue> r, std::shared_ptr<const ReadOnlyTables> keep)
      : range_(std::move(r)), keep_(std::move(keep)) {}
  vorn::Range<RecordsKey, RecordsValue> range_;
  std::shared_ptr<const ReadOnlyTables> keep_;
};

// A by-key range of a snapshot with the snapshot's records table for the lookups.
class RecordsByKeyRange {
 public:
  static Result<RecordsByKeyRange> with_bounds(std::shared_ptr<const ReadOnlyTables> snapshot,
                                               const ByKeyBounds& bounds);
  // The next index row of the author filter whose records row exists, as an entry; a lookup error as an item.
  std::optional<Result<SignedEntry>> next_try_filter_map(SortDirection dir, const AuthorFilter& filter);

 private:
  RecordsByKeyRange(vorn::Range<ByKeyKey, vorn::Unit> r, std::shared_ptr<const ReadOnlyTables> snap)
      : range_(std::move(r)), snap_(std::move(snap)) {}
  vorn::Range<ByKeyKey, vorn::Unit> range_;
  std::shared_ptr<const ReadOnlyTables> snap_;
};

}  // namespace pemu::docs::store::fs
