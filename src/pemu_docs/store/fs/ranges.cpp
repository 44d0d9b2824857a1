// Ranges over the records table and the by-key index, and stepping them into entries.
#include "pemu_docs/store/fs/ranges.hpp"

#include "pemu_docs/ranger/ranger.hpp"

namespace pemu::docs::store::fs {

// The tuple is read only when the bound has a kind that uses it. The key is made of spans into
// b.tuple, with the fixed 32-byte parts first and the variable key last.
vorn::TableBound<RecordsKey> engine_bound(const Bound<RecordsTuple>& b) {
  if (b.kind == BoundKind::Unbounded) return vorn::TableBound<RecordsKey>::unbounded();
  RecordsKeyT k{std::span<const uint8_t, 32>(b.tuple.ns), std::span<const uint8_t, 32>(b.tuple.author),
                std::span<const uint8_t>(b.tuple.key)};
  return b.kind == BoundKind::Included ? vorn::TableBound<RecordsKey>::included(k)
                                       : vorn::TableBound<RecordsKey>::excluded(k);
}

// Same mapping for the index, where the key stands before the author.
vorn::TableBound<ByKeyKey> engine_bound(const Bound<ByKeyTuple>& b) {
  if (b.kind == BoundKind::Unbounded) return vorn::TableBound<ByKeyKey>::unbounded();
  ByKeyKey::value_type k{std::span<const uint8_t, 32>(b.tuple.ns), std::span<const uint8_t>(b.tuple.key),
                         std::span<const uint8_t, 32>(b.tuple.author)};
  return b.kind == BoundKind::Included ? vorn::TableBound<ByKeyKey>::included(k)
                                       : vorn::TableBound<ByKeyKey>::excluded(k);
}

Result<RecordsRange> RecordsRange::with_bounds(const RecordsTable& table, const RecordsBounds& bounds) {
  auto r = table.range(engine_bound(bounds.start), engine_bound(bounds.end));
  if (!r) return std::unexpected(wrap(r.error()));
  // Nothing is passed to keep alive here, so the caller has to keep the table's transaction going
  // for as long as the range is stepped.
  return RecordsRange(std::move(*r), nullptr);
}

Result<RecordsRange> RecordsRange::with_bounds_static(std::shared_ptr<const ReadOnlyTables> snapshot,
                                                      const RecordsBounds& bounds) {
  // The range is opened through the pointer before the pointer is moved into the result; the other
  // way round would dereference a moved-from pointer.
  auto r = snapshot->records.range(engine_bound(bounds.start), engine_bound(bounds.end));
  if (!r) return std::unexpected(wrap(r.error()));
  return RecordsRange(std::move(*r), std::move(snapshot));
}

// Three outcomes: nullopt at the end, an item holding an entry, or an item holding an error.
std::optional<Result<SignedEntry>> RecordsRange::next_map() {
  auto row = range_.next();
  if (!row) return std::unexpected(wrap(row.error()));
  if (!*row) return std::nullopt;
  return entry_of_row((*row)->first.bytes(), (*row)->second.bytes());
}

std::optional<Result<SignedEntry>> RecordsRange::next_filter_map(SortDirection dir, const KeyFilter& filter,
                                                                 bool include_empty) {
  for (;;) {
    auto row = dir == SortDirection::Asc ? range_.next() : range_.next_back();
    if (!row) return std::unexpected(wrap(row.error()));
    if (!*row) return std::nullopt;
    auto key = (*row)->first.bytes();
    // A records key is 32 bytes of namespace, 32 of author, then the entry's key, hence 64. The
    // length is tested first because subspan(64) of a shorter span is undefined; such a row goes
    // to entry_of_row and isn't skipped.
    if (key.size() < 64 || !filter.matches(key.subspan(64))) {
      if (key.size() < 64) return entry_of_row(key, (*row)->second.bytes());
      continue;
    }
    auto e = entry_of_row(key, (*row)->second.bytes());
    // Only a decoded entry can be skipped as empty. A row that fails to decode is returned as an
    // error item.
    if (e && !include_empty && ranger::is_empty(*e)) continue;
    return e;
  }
}

Result<RecordsByKeyRange> RecordsByKeyRange::with_bounds(std::shared_ptr<const ReadOnlyTables> snapshot,
                                                         const ByKeyBounds& bounds) {
  auto r = snapshot->records_by_key.range(engine_bound(bounds.start), engine_bound(bounds.end));
  if (!r) return std::unexpected(wrap(r.error()));
  return RecordsByKeyRange(std::move(*r), std::move(snapshot));
}

std::optional<Result<SignedEntry>> RecordsByKeyRange::next_try_filter_map(SortDirection dir,
                                                                          const AuthorFilter& filter) {
  for (;;) {
    auto row = dir == SortDirection::Asc ? range_.next() : range_.next_back();
    if (!row) return std::unexpected(wrap(row.error()));
    if (!*row) return std::nullopt;
    auto k = (*row)->first.value();
    if (!k) return std::unexpected(wrap(k.error()));
    const auto& [ns, key, author] = *k;
    // Tested before the lookup below, so rows of other authors cost no read of the records table.
    if (filter.author && !std::ranges::equal(author, filter.author->as_bytes())) continue;
    // The index holds no entry data, so the row is fetched from the same snapshot's records table
    // with author and key swapped back.
    auto found = snap_->records.get(RecordsKeyT{ns, author, key});
    if (!found) return std::unexpected(wrap(found.error()));
    // An index row whose entry a prefix deletion removed.
    if (!*found) continue;
    // entry_of_row expects the key bytes in the records layout, not those of the index row.
    auto bytes = RecordsKey::as_bytes(RecordsKeyT{ns, author, key});
    if (!bytes) return std::unexpected(wrap(bytes.error()));
    return entry_of_row(*bytes, (*found)->bytes());
  }
}

}  // namespace pemu::docs::store::fs
