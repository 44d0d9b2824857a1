// Reading entries: key and author filters, sort direction, and the query that carries them, with its
// compact form and a builder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "pemu_docs/keys.hpp"

namespace pemu::docs::store {

// Any [0], Exact [1] (one key), Prefix [2] (every key beginning with the bytes).
class KeyFilter {
 public:
  enum class Kind : uint8_t { Any = 0, Exact = 1, Prefix = 2 };
  KeyFilter() = default;
  static KeyFilter any() { return {}; }
  static KeyFilter exact(std::vector<uint8_t> key) { return KeyFilter(Kind::Exact, std::move(key)); }
  static KeyFilter prefix(std::vector<uint8_t> p) { return KeyFilter(Kind::Prefix, std::move(p)); }

  Kind kind() const { return kind_; }
  // The key or prefix; empty for Any.
  std::span<const uint8_t> bytes() const { return bytes_ ? std::span<const uint8_t>(*bytes_) : std::span<const uint8_t>(); }
  bool matches(std::span<const uint8_t> key) const;
  // "Any", "Exact(\"ab\")", "Prefix(\"a\\xff\")".
  std::string debug() const;
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<KeyFilter> decode(base::codec::Reader& r);
  friend bool operator==(const KeyFilter& a, const KeyFilter& b) {
    return a.kind_ == b.kind_ && std::ranges::equal(a.bytes(), b.bytes());
  }

 private:
  KeyFilter(Kind k, std::vector<uint8_t> b) : kind_(k), bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(b))) {}
  Kind kind_ = Kind::Any;
  std::shared_ptr<const std::vector<uint8_t>> bytes_;  // immutable, shared between copies
};

// Any [0], Exact [1] (one author).
struct AuthorFilter {
  std::optional<AuthorId> author;
  static AuthorFilter any() { return {}; }
  static AuthorFilter exact(const AuthorId& a) { return {a}; }
  bool matches(const AuthorId& a) const { return !author || *author == a; }
  // "Any" or "Exact(AuthorId(..))".
  std::string debug() const;
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<AuthorFilter> decode(base::codec::Reader& r);
  friend bool operator==(const AuthorFilter&, const AuthorFilter&) = default;
};

enum class SortDirection : uint8_t { Asc = 0, Desc = 1 };
std::string_view debug(SortDirection d);

enum class SortBy : uint8_t { KeyAuthor = 0, AuthorKey = 1 };
std::string_view debug(SortBy s);

struct FlatQuery {
  SortBy sort_by = SortBy::AuthorKey;
  friend bool operator==(const FlatQuery&, const FlatQuery&) = default;
};
struct SingleLatestPerKey {
  friend bool operator==(const SingleLatestPerKey&, const SingleLatestPerKey&) = default;
};
// Flat [0] or SingleLatestPerKey [1].
using QueryKind = std::variant<FlatQuery, SingleLatestPerKey>;

struct Query {
  QueryKind kind = FlatQuery{};
  AuthorFilter filter_author;
  KeyFilter filter_key;
  std::optional<uint64_t> limit;
  uint64_t offset = 0;
  bool include_empty = false;
  SortDirection sort_direction = SortDirection::Asc;

  // Every entry, by author then key, ascending, without empty entries.
  static Query all() { return {}; }
  // The newest entry of each key, ascending by key.
  static Query single_latest_per_key() {
    Query q;
    q.kind = SingleLatestPerKey{};
    return q;
  }
  // "Query { kind: Flat { sort_by: FlatQuery { sort_by: KeyAuthor } }, filter_author: Any, ... }"
  std::string debug() const;
  void encode(base::codec::Writer& w) const;
  size_t encoded_size() const;
  static base::codec::Result<Query> decode(base::codec::Reader& r);
  friend bool operator==(const Query&, const Query&) = default;
};

// Assembles flat queries; defaults as Query::all().
class QueryBuilder {
 public:
  QueryBuilder& sort_by(SortBy s, SortDirection d) {
    q_.kind = FlatQuery{s};
    q_.sort_direction = d;
    return *this;
  }
  QueryBuilder& latest_per_key() {
    q_.kind = SingleLatestPerKey{};
    return *this;
  }
  QueryBuilder& direction(SortDirection d) { q_.sort_direction = d; return *this; }
  QueryBuilder& author(const AuthorId& a) { q_.filter_author = AuthorFilter::exact(a); return *this; }
  QueryBuilder& key_exact(std::vector<uint8_t> k) { q_.filter_key = KeyFilter::exact(std::move(k)); return *this; }
  QueryBuilder& key_prefix(std::vector<uint8_t> p) { q_.filter_key = KeyFilter::prefix(std::move(p)); return *this; }
  QueryBuilder& limit(uint64_t n) { q_.limit = n; return *this; }
  QueryBuilder& offset(uint64_t n) { q_.offset = n; return *this; }
  QueryBuilder& include_empty(bool v = true) { q_.include_empty = v; return *this; }
  Query build() const { return q_; }
  operator Query() const { return q_; }  // NOLINT: a builder converts into its query

 private:
  Query q_;
};

// The index that serves a query: the records table (author, key order) or the by-key index (key, author order).
struct RecordsIndex {
  AuthorFilter author;
  KeyFilter key;
};
struct ByKeyIndex {
  KeyFilter key;
  AuthorFilter author;
  bool latest_per_key = false;
};
using IndexKind = std::variant<RecordsIndex, ByKeyIndex>;
IndexKind index_kind(const Query& q);

}  // namespace pemu::docs::store
