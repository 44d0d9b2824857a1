// The in-memory reconciliation store.
#include "pemu_docs/ranger/memory_store.hpp"

#include <algorithm>

namespace pemu::docs::ranger {

namespace {
bool in_namespace(const Key& k, const NamespaceId& ns) {
  return std::ranges::equal(k.as_bytes().first(32), ns.as_bytes());
}
bool starts_with(std::span<const uint8_t> s, std::span<const uint8_t> prefix) {
  return s.size() >= prefix.size() && std::ranges::equal(s.first(prefix.size()), prefix);
}
}  // namespace

// Rows of one namespace sit together in the map, because the namespace is the first 32 bytes of a
// key, so each walk can stop at the first foreign row.
template <class F>
void MemoryStore::for_each_in(const Range& range, F&& f) {
  const Key lowest = Key::make(ns_, AuthorId{}, {});
  auto visit_ns = [&](auto it, auto stop) {
    for (; it != rows_.end() && in_namespace(it->first, ns_) && stop(it->first); ++it) f(it->second);
  };
  if (range.is_all()) {
    visit_ns(rows_.lower_bound(lowest), [](const Key&) { return true; });
  } else if (range.start < range.end) {
    for (auto it = rows_.lower_bound(range.start); it != rows_.end() && it->first < range.end; ++it) {
      if (!in_namespace(it->first, ns_)) ++foreign_reads_;
      f(it->second);
    }
  } else {
    // A wrapping range is read in two passes. With rows 1 to 6, start 5 and end 2, this pass
    // visits 1 and the next visits 5 and 6.
    visit_ns(rows_.lower_bound(lowest), [&](const Key& k) { return k < range.end; });
    visit_ns(rows_.lower_bound(range.start), [](const Key&) { return true; });
  }
}

Result<Key> MemoryStore::get_first() {
  auto it = rows_.lower_bound(Key::make(ns_, AuthorId{}, {}));
  if (it != rows_.end() && in_namespace(it->first, ns_)) return it->first;
  // With no rows in the namespace a placeholder key is returned, not an error; init uses the key
  // as both ends of its range.
  return Key::make(NamespaceId{}, AuthorId{}, {});
}

Result<Fingerprint> MemoryStore::get_fingerprint(const Range& range) {
  Fingerprint fp;
  // XOR makes the result independent of the order in which rows are visited.
  for_each_in(range, [&](const SignedEntry& e) { fp ^= Fingerprint::of(e); });
  return fp;
}

Result<std::vector<Result<SignedEntry>>> MemoryStore::get_range(const Range& range) {
  std::vector<Result<SignedEntry>> out;
  for_each_in(range, [&](const SignedEntry& e) { out.emplace_back(e); });
  return out;
}

Result<void> MemoryStore::entry_put(const SignedEntry& entry) {
  // Replaces a row with the same identifier unconditionally; put compares values before it calls
  // this.
  rows_.insert_or_assign(entry.entry.id, entry);
  return {};
}

Result<std::vector<Result<SignedEntry>>> MemoryStore::prefixes_of(const Key& key) {
  std::vector<Result<SignedEntry>> out;
  const auto k = key.key();
  // Lengths start at 1, so a row under the empty key is not reported and put looks it up
  // separately. For "ab" this tries "a", then "ab" itself.
  for (size_t len = 1; len <= k.size(); ++len) {
    auto it = rows_.find(Key::make(key.namespace_id(), key.author(), k.first(len)));
    if (it != rows_.end()) out.emplace_back(it->second);
  }
  return out;
}

Result<size_t> MemoryStore::remove_prefix_filtered(const Key& key, const std::function<bool(const Record&)>& pred) {
  size_t removed = 0;
  // Keys beginning with these bytes are contiguous from the lower bound, so the first mismatch
  // ends the scan. The row at the key itself is included.
  for (auto it = rows_.lower_bound(key); it != rows_.end() && starts_with(it->first.as_bytes(), key.as_bytes());) {
    if (pred(it->second.entry.record)) {
      it = rows_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<SignedEntry> MemoryStore::entries() const {
  std::vector<SignedEntry> out;
  for (auto it = rows_.lower_bound(Key::make(ns_, AuthorId{}, {})); it != rows_.end() && in_namespace(it->first, ns_);
       ++it)
    out.push_back(it->second);
  return out;
}

// Counts this namespace only, copying its rows on each call.
size_t MemoryStore::size() const { return entries().size(); }

}  // namespace pemu::docs::ranger
