// The query iterator and the content-hash listing over owned snapshots.
#include "pemu_docs/store/fs/query.hpp"

#include "pemu_docs/ranger/ranger.hpp"
#include "pemu_docs/store/fs/ranges.hpp"

namespace pemu::docs::store::fs {

// Turns a query into a sequence of entries read on demand from a snapshot, and lists content
// hashes the same way. One of three sources feeds a query: a records range, a by-key range with an
// optional selector, or a merge of one stream per author, tried first for latest-per-key. Each
// call to next pulls a candidate that has passed the filters, the selection and the emptiness
// test, then applies offset and limit. The selector holds one entry back until the key changes or
// the input ends, so rows of one key must arrive together.
LatestPerKeySelector::Outcome LatestPerKeySelector::push(std::optional<SignedEntry> item) {
  if (!item) {
    if (!pending_) return Done{};
    auto out = std::move(*pending_);
    // A moved-from optional still counts as set. Without the reset, the next push at the end would
    // hand out the emptied entry again instead of Done.
    pending_.reset();
    return out;
  }
  if (!pending_) {
    pending_ = std::move(item);
    return More{};
  }
  if (std::ranges::equal(pending_->key(), item->key())) {
    // For one key with timestamps 3, 7 and 7, the second row replaces the first and the third is
    // dropped, as the comparison is strict.
    if (item->timestamp() > pending_->timestamp()) pending_ = std::move(item);
    return More{};
  }
  auto out = std::move(*pending_);
  pending_ = std::move(item);
  return out;
}

namespace {
// Latest per key from the records table: one key-ordered stream per author, merged. Reads each author's rows
// under the filter sequentially instead of one point lookup per index row; used while the namespace has few
// authors. Equal to the by-key walk with the selector: on equal keys the newest wins, ties going to the entry
// that walk meets first (the smallest author ascending, the largest descending).
struct AuthorStreams {
  static constexpr size_t kMaxAuthors = 64;
  struct Stream {
    RecordsRange range;
    // The stream's next entry, not yet merged. Empty with done unset means that the stream must be
    // read before the next comparison.
    std::optional<SignedEntry> head;
    bool done = false;
  };
  std::vector<Stream> streams;  // ascending author order
  KeyFilter filter;
  SortDirection dir = SortDirection::Asc;
  bool primed = false;

  // The authors of the namespace by seeking past each one; none when there are more than the cap.
  static Result<std::optional<AuthorStreams>> open(const std::shared_ptr<const ReadOnlyTables>& snap, const Id& ns,
                                                  const KeyFilter& filter, const AuthorFilter& author_filter,
                                                  SortDirection dir) {
    AuthorStreams out;
    out.filter = filter;
    out.dir = dir;
    auto add = [&](const Id& author) -> Result<void> {
      auto r = RecordsRange::with_bounds_static(snap, records_author_key(ns, author, filter));
      if (!r) return std::unexpected(r.error());
      out.streams.push_back(Stream{std::move(*r), std::nullopt, false});
      return {};
    };
    // A fixed author gets one stream without a check that it has rows; an empty stream is simply
    // marked done on the first read.
    if (author_filter.author) {
      if (auto ok = add(author_filter.author->as_bytes()); !ok) return std::unexpected(ok.error());
      return std::optional(std::move(out));
    }
    std::optional<Id> from = Id{};
    while (from) {
      // Lands on the first row at or after the current author, so finding the authors costs one
      // seek each, however many rows they have. With authors A and C, the seeks hit A, then C from
      // A's successor, then nothing.
      auto seek = RecordsRange::with_bounds_static(
          snap, {Bound<RecordsTuple>::included({ns, *from, {}}), records_namespace_end(ns)});
      if (!seek) return std::unexpected(seek.error());
      auto first = seek->next_map();
      if (!first) break;
      if (!*first) return std::unexpected(first->error());
      // Tested only once a further author has been found, so exactly 64 authors are still merged
      // and the 65th makes the caller fall back to the by-key walk.
      if (out.streams.size() == kMaxAuthors) return std::optional<AuthorStreams>();
      const Id author = (*first)->author().as_bytes();
      if (auto ok = add(author); !ok) return std::unexpected(ok.error());
      from = successor(author);
    }
    return std::optional(std::move(out));
  }

  // The newest entry of the next key, an error, or none at the end.
  std::optional<Result<SignedEntry>> next() {
    for (auto& s : streams) {
      if (s.head || s.done) continue;
      // The last argument lets empty entries through. A newer empty entry has to beat an older one
      // with content; dropped here, it would let the older entry reappear.
      auto step = s.range.next_filter_map(dir, filter, true);
      if (!step) {
        s.done = true;
        continue;
      }
      if (!*step) return std::move(*step);
      s.head = std::move(**step);
    }
    const bool asc = dir == SortDirection::Asc;
    // Finds the smallest head key when ascending, the greatest when descending. Each stream is
    // ordered by key, so no later row can come before it.
    const Stream* best_key = nullptr;
    for (const auto& s : streams) {
      if (!s.head) continue;
      if (!best_key) {
        best_key = &s;
        continue;
      }
      const bool less = std::ranges::lexicographical_compare(s.head->key(), best_key->head->key());
      if (asc ? less : std::ranges::lexicographical_compare(best_key->head->key(), s.head->key())) best_key = &s;
    }
    if (!best_key) return std::nullopt;
    // Copied because take moves heads out, including the one this key belongs to; a view would not
    // outlive that.
    const std::vector<uint8_t> key(best_key->head->key().begin(), best_key->head->key().end());
    std::optional<SignedEntry> chosen;
    auto take = [&](Stream& s) {
      if (!s.head || !std::ranges::equal(s.head->key(), key)) return;
      if (!chosen || s.head->timestamp() > chosen->timestamp()) chosen = std::move(s.head);
      // Losing heads are dropped too, so every stream moves past this key and it is delivered
      // once.
      s.head.reset();
    };
    // If authors A < B both hold the key at 7, the first one taken stays: A when ascending, B when
    // descending. With A at 3 and B at 7, B wins either way.
    if (asc)
      for (auto& s : streams) take(s);
    else
      for (auto it = streams.rbegin(); it != streams.rend(); ++it) take(*it);
    // Always set at this point, since the stream that supplied the key matches it.
    return Result<SignedEntry>(std::move(*chosen));
  }
};
}  // namespace

struct QueryIterator::Impl {
  struct Records {
    RecordsRange range;
    KeyFilter filter;
  };
  struct ByKey {
    RecordsByKeyRange range;
    AuthorFilter filter;
    std::optional<LatestPerKeySelector> selector;
  };
  std::variant<Records, ByKey, AuthorStreams> range;
  std::optional<uint64_t> limit;
  uint64_t offset = 0;
  bool include_empty = false;
  SortDirection direction = SortDirection::Asc;
  // Entries passed over so far for the offset; kept over the life of the iterator, so the offset
  // applies once and not per call.
  uint64_t skipped = 0;
  uint64_t produced = 0;
  bool exhausted = false;

  std::optional<Result<SignedEntry>> candidate() {
    // No selection takes place here, so the range itself can drop empty entries.
    if (auto* r = std::get_if<Records>(&range)) return r->range.next_filter_map(direction, r->filter, include_empty);
    if (auto* m = std::get_if<AuthorStreams>(&range)) {
      for (;;) {
        auto c = m->next();
        // Emptiness is judged after the selection.
        if (c && *c && !include_empty && ranger::is_empty(**c)) continue;
        return c;
      }
    }
    auto& b = std::get<ByKey>(range);
    for (;;) {
      auto step = b.range.next_try_filter_map(direction, b.filter);
      if (step && !*step) return step;  // an error bypasses the selector
      std::optional<Result<SignedEntry>> c;
      if (b.selector) {
        // The end of the range is pushed as none, which releases the entry still held. The
        // following call reads the ended range again, pushes none a second time and gets Done.
        auto outcome = b.selector->push(step ? std::optional<SignedEntry>(std::move(**step)) : std::nullopt);
        if (std::holds_alternative<LatestPerKeySelector::More>(outcome)) continue;
        if (std::holds_alternative<LatestPerKeySelector::Done>(outcome)) return std::nullopt;
        c = Result<SignedEntry>(std::move(std::get<SignedEntry>(outcome)));
      } else {
        // Either an entry or the end of the range: errors have already returned, which is why the
        // emptiness test below can dereference without checking for one.
        c = std::move(step);
      }
      // Emptiness is judged after the selection.
      if (c && !include_empty && ranger::is_empty(**c)) continue;
      return c;
    }
  }
};

QueryIterator::QueryIterator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header because destroying the unique_ptr needs the complete Impl.
QueryIterator::QueryIterator(QueryIterator&&) noexcept = default;
QueryIterator& QueryIterator::operator=(QueryIterator&&) noexcept = default;
QueryIterator::~QueryIterator() = default;

Result<QueryIterator> QueryIterator::create(std::shared_ptr<const ReadOnlyTables> snapshot, const NamespaceId& ns,
                                            Query query) {
  const auto index = index_kind(query);
  std::optional<std::variant<Impl::Records, Impl::ByKey, AuthorStreams>> range;
  const auto* by_key = std::get_if<ByKeyIndex>(&index);
  if (by_key && by_key->latest_per_key) {
    // The snapshot is not moved here, as the by-key fallback below may still need it.
    auto streams = AuthorStreams::open(snapshot, ns.as_bytes(), by_key->key, by_key->author, query.sort_direction);
    if (!streams) return std::unexpected(streams.error());
    if (*streams) range.emplace(std::move(**streams));
  }
  if (!range && by_key) {
    auto r = RecordsByKeyRange::with_bounds(std::move(snapshot), by_key_bounds(ns.as_bytes(), by_key->key));
    if (!r) return std::unexpected(r.error());
    range.emplace(Impl::ByKey{std::move(*r), by_key->author,
                              by_key->latest_per_key ? std::optional<LatestPerKeySelector>(std::in_place) : std::nullopt});
  } else if (!range) {
    const auto& rec = std::get<RecordsIndex>(index);
    // Rows are ordered by author before key, so a key filter can narrow the range only when the
    // author is fixed. Otherwise the whole namespace is read and the filter is applied row by row.
    auto bounds = rec.author.author ? records_author_key(ns.as_bytes(), rec.author.author->as_bytes(), rec.key)
                                    : records_namespace(ns.as_bytes());
    auto r = RecordsRange::with_bounds_static(std::move(snapshot), bounds);
    if (!r) return std::unexpected(r.error());
    range.emplace(Impl::Records{std::move(*r), rec.key});
  }
  // Filled by position, so the arguments must follow the field order; the counters after them keep
  // their defaults.
  auto impl = std::make_unique<Impl>(Impl{std::move(*range), query.limit, query.offset, query.include_empty,
                                          query.sort_direction});
  return QueryIterator(std::move(impl));
}

std::optional<Result<SignedEntry>> QueryIterator::next() {
  auto& s = *impl_;
  // Tested before any read, so a limit of 0 returns none at once.
  if (s.limit && s.produced >= *s.limit) return std::nullopt;
  for (;;) {
    auto c = s.candidate();
    // With offset 2 and limit 3, the first two entries are passed over, the next three are
    // returned, and the sixth candidate is never read.
    if (c && *c && s.skipped < s.offset) {
      ++s.skipped;
      continue;
    }
    ++s.produced;
    return c;
  }
}

struct ContentHashesIterator::Impl {
  RecordsRange range;
};

ContentHashesIterator::ContentHashesIterator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentHashesIterator::ContentHashesIterator(ContentHashesIterator&&) noexcept = default;
ContentHashesIterator& ContentHashesIterator::operator=(ContentHashesIterator&&) noexcept = default;
ContentHashesIterator::~ContentHashesIterator() = default;

Result<ContentHashesIterator> ContentHashesIterator::create(std::shared_ptr<const ReadOnlyTables> snapshot) {
  auto r = RecordsRange::with_bounds_static(std::move(snapshot), {Bound<RecordsTuple>::unbounded(),
                                                                  Bound<RecordsTuple>::unbounded()});
  if (!r) return std::unexpected(r.error());
  return ContentHashesIterator(std::make_unique<Impl>(Impl{std::move(*r)}));
}

std::optional<Result<Hash>> ContentHashesIterator::next() {
  auto item = impl_->range.next_map();
  if (!item) return std::nullopt;
  if (!*item) return std::unexpected(item->error());
  // Entries with equal content yield the same hash repeatedly; a caller that wants distinct hashes
  // has to remove the repeats.
  return (*item)->content_hash();
}

}  // namespace pemu::docs::store::fs
