// Key intervals of the records table and the by-key index.
#include "pemu_docs/store/fs/bounds.hpp"

namespace pemu::docs::store::fs {

// Turns a namespace, author and key filter into the start and end of a scan over one of two
// tables, which order their rows by (namespace, author, key) and (namespace, key, author). A scan
// starts at the smallest tuple that can belong to it. Except for exact keys, it ends just before
// the smallest tuple beyond it, or unbounded where none exists. Prefixes with no end of their own
// borrow the end of the author or namespace around them.
std::optional<std::vector<uint8_t>> prefix_end(std::span<const uint8_t> p) {
  std::vector<uint8_t> e(p.begin(), p.end());
  while (!e.empty() && e.back() == 0xFF) e.pop_back();
  if (e.empty()) return std::nullopt;
  // The last byte is below FF here, so it can't overflow: 61 FF was cut to 61 and becomes 62.
  ++e.back();
  return e;
}

Bound<RecordsTuple> records_namespace_end(const Id& ns) {
  if (auto s = successor(ns)) return Bound<RecordsTuple>::excluded({*s, Id{}, {}});
  return Bound<RecordsTuple>::unbounded();
}

RecordsBounds records_namespace(const Id& ns) {
  return {Bound<RecordsTuple>::included({ns, Id{}, {}}), records_namespace_end(ns)};
}

namespace {
// Just after the last row of (ns, author): the next author, or the next namespace after author FF..FF.
Bound<RecordsTuple> author_end(const Id& ns, const Id& author) {
  // Both ids are joined into one 64-byte number so that a carry out of the author moves on to the
  // namespace: 00..01 with author FF..FF gives 00..02 with author zero.
  std::array<uint8_t, 64> both{};
  std::copy(ns.begin(), ns.end(), both.begin());
  std::copy(author.begin(), author.end(), both.begin() + 32);
  auto s = successor(both);
  if (!s) return Bound<RecordsTuple>::unbounded();
  RecordsTuple t;
  std::copy_n(s->begin(), 32, t.ns.begin());
  std::copy_n(s->begin() + 32, 32, t.author.begin());
  return Bound<RecordsTuple>::excluded(std::move(t));
}
std::vector<uint8_t> vec(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
}  // namespace

RecordsBounds records_author_key(const Id& ns, const Id& author, const KeyFilter& filter) {
  switch (filter.kind()) {
    case KeyFilter::Kind::Exact: {
      // Both ends include the same tuple, so at most one row is in range.
      RecordsTuple t{ns, author, vec(filter.bytes())};
      return {Bound<RecordsTuple>::included(t), Bound<RecordsTuple>::included(t)};
    }
    case KeyFilter::Kind::Prefix:
      if (auto e = prefix_end(filter.bytes()))
        return {Bound<RecordsTuple>::included({ns, author, vec(filter.bytes())}),
                Bound<RecordsTuple>::excluded({ns, author, std::move(*e)})};
      // A prefix such as FF FF has no end: every key from there on starts with it, so the author's
      // last row closes the range.
      return {Bound<RecordsTuple>::included({ns, author, vec(filter.bytes())}), author_end(ns, author)};
    case KeyFilter::Kind::Any:
      break;
  }
  return {Bound<RecordsTuple>::included({ns, author, {}}), author_end(ns, author)};
}

ByKeyBounds by_key_namespace(const Id& ns) {
  auto start = Bound<ByKeyTuple>::included({ns, {}, Id{}});
  if (auto s = successor(ns)) return {std::move(start), Bound<ByKeyTuple>::excluded({*s, {}, Id{}})};
  return {std::move(start), Bound<ByKeyTuple>::unbounded()};
}

ByKeyBounds by_key_bounds(const Id& ns, const KeyFilter& filter) {
  switch (filter.kind()) {
    case KeyFilter::Kind::Any:
      return by_key_namespace(ns);
    case KeyFilter::Kind::Exact: {
      // The author comes last in this index, so one key spans the authors 00..00 to FF..FF, and
      // the end is included to keep the last of them.
      Id ff;
      ff.fill(0xFF);
      return {Bound<ByKeyTuple>::included({ns, vec(filter.bytes()), Id{}}),
              Bound<ByKeyTuple>::included({ns, vec(filter.bytes()), ff})};
    }
    case KeyFilter::Kind::Prefix:
      break;
  }
  auto start = Bound<ByKeyTuple>::included({ns, vec(filter.bytes()), Id{}});
  if (auto e = prefix_end(filter.bytes())) return {std::move(start), Bound<ByKeyTuple>::excluded({ns, std::move(*e), Id{}})};
  return {std::move(start), by_key_namespace(ns).end};
}

}  // namespace pemu::docs::store::fs
