// The reconciliation store of one namespace over the document database.
#include "pemu_docs/store/fs/store_instance.hpp"

#include "pemu_docs/store/fs/ranges.hpp"

namespace pemu::docs::store::fs {

namespace {
bool in_namespace(const ranger::Key& k, const NamespaceId& ns) {
  return std::ranges::equal(k.as_bytes().first(32), ns.as_bytes());
}
RecordsTuple parts(const ranger::Key& k) {
  RecordsTuple t;
  std::ranges::copy(k.namespace_id().as_bytes(), t.ns.begin());
  std::ranges::copy(k.author().as_bytes(), t.author.begin());
  t.key.assign(k.key().begin(), k.key().end());
  return t;
}
ranger::Result<std::vector<ranger::Result<SignedEntry>>> drain(RecordsRange& r,
                                                               std::vector<ranger::Result<SignedEntry>>& out) {
  while (auto item = r.next_map()) {
    if (!*item) {
      out.push_back(std::unexpected(item->error()));
      // A failed engine range fails every later step.
      break;
    }
    out.push_back(std::move(**item));
  }
  return {};
}
}  // namespace

ranger::Result<ranger::Key> StoreInstance::get_first() {
  auto t = store_->tables();
  if (!t) return std::unexpected(t.error());
  auto r = RecordsRange::with_bounds((*t)->records, records_namespace(ns_.as_bytes()));
  if (!r) return std::unexpected(r.error());
  auto first = r->next_map();
  if (!first) return ranger::Key::make(NamespaceId(), AuthorId(), {});
  if (!*first) return std::unexpected(first->error());
  return (*first)->entry.id;
}

ranger::Result<std::vector<ranger::Result<SignedEntry>>> StoreInstance::get_range(const ranger::Range& range) {
  // The guard: a range of another namespace would read another document's rows.
  if (!range.is_all() && (!in_namespace(range.start, ns_) || !in_namespace(range.end, ns_)))
    return std::unexpected(ranger::Error("received range outside the namespace"));
  auto t = store_->tables();
  if (!t) return std::unexpected(t.error());
  const auto& records = (*t)->records;
  std::vector<ranger::Result<SignedEntry>> out;
  if (range.is_all()) {
    auto r = RecordsRange::with_bounds(records, records_namespace(ns_.as_bytes()));
    if (!r) return std::unexpected(r.error());
    drain(*r, out);
    return out;
  }
  const bool wraps = !std::ranges::lexicographical_compare(range.start.as_bytes(), range.end.as_bytes());
  if (!wraps) {
    auto r = RecordsRange::with_bounds(records, {Bound<RecordsTuple>::included(parts(range.start)),
                                                 Bound<RecordsTuple>::excluded(parts(range.end))});
    if (!r) return std::unexpected(r.error());
    drain(*r, out);
    return out;
  }
  auto low = RecordsRange::with_bounds(records, {Bound<RecordsTuple>::included({ns_.as_bytes(), Id{}, {}}),
                                                 Bound<RecordsTuple>::excluded(parts(range.end))});
  if (!low) return std::unexpected(low.error());
  auto high = RecordsRange::with_bounds(
      records, {Bound<RecordsTuple>::included(parts(range.start)), records_namespace_end(ns_.as_bytes())});
  if (!high) return std::unexpected(high.error());
  drain(*low, out);
  drain(*high, out);
  return out;
}

ranger::Result<ranger::Fingerprint> StoreInstance::get_fingerprint(const ranger::Range& range) {
  auto items = get_range(range);
  if (!items) return std::unexpected(items.error());
  ranger::Fingerprint fp = ranger::Fingerprint::empty();
  for (const auto& e : *items) {
    if (!e) return std::unexpected(e.error());
    fp ^= ranger::Fingerprint::of(*e);
  }
  return fp;
}

ranger::Result<void> StoreInstance::entry_put(const SignedEntry& entry) {
  return store_->modify([&](Tables& t) { return t.put_record(entry); });
}

ranger::Result<std::vector<ranger::Result<SignedEntry>>> StoreInstance::prefixes_of(const ranger::Key& id) {
  std::vector<ranger::Result<SignedEntry>> out;
  const auto key = id.key();
  if (key.empty()) return out;
  auto t = store_->tables();
  if (!t) return std::unexpected(t.error());
  const Id ns = id.namespace_id().as_bytes();
  const Id author = id.author().as_bytes();
  // Seeks instead of a lookup per length: the first row at or after key[..n] is either a prefix of the key
  // (kept, then on from its length + 1) or shares c < its length bytes with the key, in which case no prefix
  // of length n..c exists (each would sort before it) and the search goes on at c + 1 — or ends, when the row
  // sorts after every longer prefix. Same result as looking up every length.
  // A few forward steps of the open range usually reach the next candidate sooner than a new seek does.
  constexpr int kStepsBeforeSeek = 4;
  size_t n = 1;
  std::optional<RecordsRange> range;
  int steps_left = 0;
  while (n <= key.size()) {
    if (!range || steps_left == 0) {
      auto r = RecordsRange::with_bounds(
          (*t)->records, {Bound<RecordsTuple>::included({ns, author, {key.begin(), key.begin() + n}}),
                          Bound<RecordsTuple>::included({ns, author, {key.begin(), key.end()}})});
      if (!r) return std::unexpected(r.error());
      range.emplace(std::move(*r));
      steps_left = kStepsBeforeSeek;
    }
    --steps_left;
    auto item = range->next_map();
    if (!item) break;
    if (!*item) {
      out.push_back(std::unexpected(item->error()));
      break;
    }
    const auto k = (*item)->key();
    // A row before key[..n] (met while stepping) is passed over: the seek would have skipped it.
    if (std::ranges::lexicographical_compare(k, key.first(n))) continue;
    const size_t c = static_cast<size_t>(std::ranges::mismatch(k, key).in1 - k.begin());
    if (c == k.size()) {  // a prefix of the key
      out.push_back(std::move(**item));
      n = k.size() + 1;
      steps_left = kStepsBeforeSeek;
      continue;
    }
    if (c == key.size() || k[c] > key[c]) break;  // after every remaining prefix
    n = c + 1;
  }
  return out;
}

ranger::Result<size_t> StoreInstance::remove_prefix_filtered(const ranger::Key& key,
                                                             const std::function<bool(const Record&)>& pred) {
  auto filter = KeyFilter::prefix({key.key().begin(), key.key().end()});
  auto bounds = records_author_key(key.namespace_id().as_bytes(), key.author().as_bytes(), filter);
  // Most insertions remove nothing: a read pass first spares them the removal pass, with the same result.
  {
    auto t = store_->tables();
    if (!t) return std::unexpected(t.error());
    auto r = RecordsRange::with_bounds((*t)->records, bounds);
    if (!r) return std::unexpected(r.error());
    bool any = false;
    while (auto item = r->next_map()) {
      // An unreadable row is left to the removal pass to report.
      if (!*item || pred((*item)->entry.record)) {
        any = true;
        break;
      }
    }
    if (!any) return 0;
  }
  return store_->modify([&](Tables& t) -> Result<size_t> {
    return t.remove_records_if(engine_bound(bounds.start), engine_bound(bounds.end), pred);
  });
}

}  // namespace pemu::docs::store::fs
