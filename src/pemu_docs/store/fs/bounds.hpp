// Key intervals over the records table and the by-key index: a whole namespace, one author under a key filter,
// one key or a key prefix. Plain owned values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pemu_docs/store/query.hpp"

namespace pemu::docs::store::fs {

using Id = std::array<uint8_t, 32>;

enum class BoundKind : uint8_t { Included, Excluded, Unbounded };

// (namespace, author, key) of the records table.
struct RecordsTuple {
  Id ns{};
  Id author{};
  std::vector<uint8_t> key;
  friend bool operator==(const RecordsTuple&, const RecordsTuple&) = default;
};
// (namespace, key, author) of the by-key index.
struct ByKeyTuple {
  Id ns{};
  std::vector<uint8_t> key;
  Id author{};
  friend bool operator==(const ByKeyTuple&, const ByKeyTuple&) = default;
};

template <class T>
struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  T tuple{};
  static Bound included(T t) { return {BoundKind::Included, std::move(t)}; }
  static Bound excluded(T t) { return {BoundKind::Excluded, std::move(t)}; }
  static Bound unbounded() { return {}; }
  friend bool operator==(const Bound&, const Bound&) = default;
};

template <class T>
struct Interval {
  Bound<T> start;
  Bound<T> end;
  friend bool operator==(const Interval&, const Interval&) = default;
};

using RecordsBounds = Interval<RecordsTuple>;
using ByKeyBounds = Interval<ByKeyTuple>;

// The array read as a big-endian number plus one; none for all 0xFF.
template <size_t N>
std::optional<std::array<uint8_t, N>> successor(std::array<uint8_t, N> a) {
  for (size_t i = N; i-- > 0;) {
    if (a[i] != 0xFF) {
      ++a[i];
      return a;
    }
    a[i] = 0;
  }
  return std::nullopt;
}
// The shortest string after every extension of p; none for an empty or all-0xFF p.
std::optional<std::vector<uint8_t>> prefix_end(std::span<const uint8_t> p);

Bound<RecordsTuple> records_namespace_end(const Id& ns);
RecordsBounds records_namespace(const Id& ns);
RecordsBounds records_author_key(const Id& ns, const Id& author, const KeyFilter& filter);
ByKeyBounds by_key_namespace(const Id& ns);
ByKeyBounds by_key_bounds(const Id& ns, const KeyFilter& filter);

}  // namespace pemu::docs::store::fs
