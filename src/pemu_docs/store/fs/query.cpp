// The query iterator and the content-hash listing over owned snapshots.
#include "pemu_docs/store/fs/query.hpp"

#include "pemu_docs/ranger/ranger.hpp"
#include "pemu_docs/store/fs/ranges.hpp"

namespace pemu::docs::store::fs {

LatestPerKeySelector::Outcome LatestPerKeySelector::push(std::optional<SignedEntry> item) {
  if (!item) {
    if (!pending_) return Done{};
    auto out = std::move(*pending_);
    pending_.reset();
    return out;
  }
  if (!pending_) {
    pending_ = std::move(item);
    return More{};
  }
  if (std::ranges::equal(pending_->key(), item->key())) {
    if (item->timestamp() > pending_->timestamp()) pending_ = std::move(item);
    return More{};
  }
  auto out = std::move(*pending_);
  pending_ = std::move(item);
  return out;
}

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
  std::variant<Records, ByKey> range;
  std::optional<uint64_t> limit;
  uint64_t offset = 0;
  bool include_empty = false;
  SortDirection direction = SortDirection::Asc;
  uint64_t skipped = 0;
  uint64_t produced = 0;
  bool exhausted = false;

  std::optional<Result<SignedEntry>> candidate() {
    if (auto* r = std::get_if<Records>(&range)) return r->range.next_filter_map(direction, r->filter, include_empty);
    auto& b = std::get<ByKey>(range);
    for (;;) {
      auto step = b.range.next_try_filter_map(direction, b.filter);
      if (step && !*step) return step;  // an error bypasses the selector
      std::optional<Result<SignedEntry>> c;
      if (b.selector) {
        auto outcome = b.selector->push(step ? std::optional<SignedEntry>(std::move(**step)) : std::nullopt);
        if (std::holds_alternative<LatestPerKeySelector::More>(outcome)) continue;
        if (std::holds_alternative<LatestPerKeySelector::Done>(outcome)) return std::nullopt;
        c = Result<SignedEntry>(std::move(std::get<SignedEntry>(outcome)));
      } else {
        c = std::move(step);
      }
      // Emptiness is judged after the selection.
      if (c && !include_empty && ranger::is_empty(**c)) continue;
      return c;
    }
  }
};

QueryIterator::QueryIterator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QueryIterator::QueryIterator(QueryIterator&&) noexcept = default;
QueryIterator& QueryIterator::operator=(QueryIterator&&) noexcept = default;
QueryIterator::~QueryIterator() = default;

Result<QueryIterator> QueryIterator::create(std::shared_ptr<const ReadOnlyTables> snapshot, const NamespaceId& ns,
                                            Query query) {
  const auto index = index_kind(query);
  std::optional<std::variant<Impl::Records, Impl::ByKey>> range;
  if (const auto* by_key = std::get_if<ByKeyIndex>(&index)) {
    auto r = RecordsByKeyRange::with_bounds(std::move(snapshot), by_key_bounds(ns.as_bytes(), by_key->key));
    if (!r) return std::unexpected(r.error());
    range.emplace(Impl::ByKey{std::move(*r), by_key->author,
                              by_key->latest_per_key ? std::optional<LatestPerKeySelector>(std::in_place) : std::nullopt});
  } else {
    const auto& rec = std::get<RecordsIndex>(index);
    auto bounds = rec.author.author ? records_author_key(ns.as_bytes(), rec.author.author->as_bytes(), rec.key)
                                    : records_namespace(ns.as_bytes());
    auto r = RecordsRange::with_bounds_static(std::move(snapshot), bounds);
    if (!r) return std::unexpected(r.error());
    range.emplace(Impl::Records{std::move(*r), rec.key});
  }
  auto impl = std::make_unique<Impl>(Impl{std::move(*range), query.limit, query.offset, query.include_empty,
                                          query.sort_direction});
  return QueryIterator(std::move(impl));
}

std::optional<Result<SignedEntry>> QueryIterator::next() {
  auto& s = *impl_;
  if (s.limit && s.produced >= *s.limit) return std::nullopt;
  for (;;) {
    auto c = s.candidate();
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
  return (*item)->content_hash();
}

}  // namespace pemu::docs::store::fs
