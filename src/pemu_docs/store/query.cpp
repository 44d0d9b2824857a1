// Filters, sort direction and queries: matching, debug forms and the compact form.
#include "pemu_docs/store/query.hpp"

#include <algorithm>
#include <cstdio>

namespace pemu::docs::store {

namespace codec = base::codec;

namespace {
// Matches keys and authors against filters, prints queries for debugging, writes and reads their
// compact form, and picks the index for a query. Query::encode and Query::decode hand the filter
// parts to the filters' own encode and decode, so each pair must keep the same field order. Key
// bytes in debug text pass through the helper here, which keeps printable ASCII and writes the
// rest, quotes and backslashes included, as hex: the bytes 61 ff become "a\xff".
std::string escaped(std::span<const uint8_t> bytes) {
  std::string s = "\"";
  for (uint8_t c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      s.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s + "\"";
}
}  // namespace

// The size test must precede first(), which requires that many bytes. An empty prefix matches
// every key, while an empty exact filter matches only the empty key.
bool KeyFilter::matches(std::span<const uint8_t> key) const {
  switch (kind_) {
    case Kind::Any: return true;
    case Kind::Exact: return std::ranges::equal(key, bytes());
    case Kind::Prefix: return key.size() >= bytes().size() && std::ranges::equal(key.first(bytes().size()), bytes());
  }
  return false;
}

std::string KeyFilter::debug() const {
  switch (kind_) {
    case Kind::Any: return "Any";
    case Kind::Exact: return "Exact(" + escaped(bytes()) + ")";
    case Kind::Prefix: return "Prefix(" + escaped(bytes()) + ")";
  }
  return "Any";
}

// The enum's numbers are the encoded tags, so renumbering Kind would change the compact form.
void KeyFilter::encode(codec::Writer& w) const {
  w.variant(static_cast<uint8_t>(kind_));
  if (kind_ != Kind::Any) w.bytes(bytes());
}

codec::Result<KeyFilter> KeyFilter::decode(codec::Reader& r) {
  auto v = r.variant(3);
  if (!v) return std::unexpected(v.error());
  if (*v == 0) return KeyFilter();
  auto b = r.bytes();
  if (!b) return std::unexpected(b.error());
  // Copied because the filter keeps its own bytes, independent of the reader's buffer.
  std::vector<uint8_t> bytes(b->begin(), b->end());
  return *v == 1 ? exact(std::move(bytes)) : prefix(std::move(bytes));
}

std::string AuthorFilter::debug() const { return author ? "Exact(" + author->debug() + ")" : "Any"; }

void AuthorFilter::encode(codec::Writer& w) const {
  w.variant(author ? 1 : 0);
  if (author) author->encode(w);
}

codec::Result<AuthorFilter> AuthorFilter::decode(codec::Reader& r) {
  auto v = r.variant(2);
  if (!v) return std::unexpected(v.error());
  if (*v == 0) return AuthorFilter();
  auto a = AuthorId::decode(r);
  if (!a) return std::unexpected(a.error());
  return exact(*a);
}

std::string_view debug(SortDirection d) { return d == SortDirection::Asc ? "Asc" : "Desc"; }
std::string_view debug(SortBy s) { return s == SortBy::KeyAuthor ? "KeyAuthor" : "AuthorKey"; }

// The free debug functions need the store:: qualifier, as this member hides them by name.
std::string Query::debug() const {
  std::string kind_text;
  if (const auto* flat = std::get_if<FlatQuery>(&kind))
    kind_text = "Flat { sort_by: FlatQuery { sort_by: " + std::string(store::debug(flat->sort_by)) + " } }";
  else
    kind_text = "SingleLatestPerKey";
  return "Query { kind: " + kind_text + ", filter_author: " + filter_author.debug() +
         ", filter_key: " + filter_key.debug() + ", limit: " + (limit ? "Some(" + std::to_string(*limit) + ")" : "None") +
         ", offset: " + std::to_string(offset) + ", include_empty: " + (include_empty ? "true" : "false") +
         ", sort_direction: " + std::string(store::debug(sort_direction)) + " }";
}

// The kind tag is the position in the QueryKind variant, so its alternatives must not be
// reordered. Query::all() writes 0 for flat, 1 for AuthorKey, 0 and 0 for the open filters, 0 for
// no limit, offset 0, false, and 0 for ascending.
void Query::encode(codec::Writer& w) const {
  w.variant(kind.index());
  if (const auto* flat = std::get_if<FlatQuery>(&kind)) w.variant(static_cast<uint8_t>(flat->sort_by));
  filter_author.encode(w);
  filter_key.encode(w);
  // The flag keeps a limit of 0 apart from no limit: the first writes 1 and then 0, the second
  // only 0.
  w.byte(limit ? 1 : 0);
  if (limit) w.varint(*limit);
  w.varint(offset);
  w.boolean(include_empty);
  w.variant(static_cast<uint8_t>(sort_direction));
}

// Runs the real encode on a counting writer, so the size follows any change to the format.
size_t Query::encoded_size() const {
  auto w = codec::Writer::counter();
  encode(w);
  return w.counted();
}

codec::Result<Query> Query::decode(codec::Reader& r) {
  Query q;
  auto kind = r.variant(2);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == 0) {
    auto sort = r.variant(2);
    if (!sort) return std::unexpected(sort.error());
    q.kind = FlatQuery{static_cast<SortBy>(*sort)};
  } else {
    q.kind = SingleLatestPerKey{};
  }
  auto author = AuthorFilter::decode(r);
  if (!author) return std::unexpected(author.error());
  q.filter_author = *author;
  auto key = KeyFilter::decode(r);
  if (!key) return std::unexpected(key.error());
  q.filter_key = std::move(*key);
  auto has_limit = r.byte();
  if (!has_limit) return std::unexpected(has_limit.error());
  // A plain byte can hold any value, so flags other than 0 and 1 are refused here.
  if (*has_limit > 1) return std::unexpected(codec::CodecError(codec::CodecError::BadOption));
  if (*has_limit) {
    auto limit = r.varint();
    if (!limit) return std::unexpected(limit.error());
    q.limit = *limit;
  }
  auto offset = r.varint();
  if (!offset) return std::unexpected(offset.error());
  q.offset = *offset;
  auto empty = r.boolean();
  if (!empty) return std::unexpected(empty.error());
  q.include_empty = *empty;
  auto dir = r.variant(2);
  if (!dir) return std::unexpected(dir.error());
  q.sort_direction = static_cast<SortDirection>(*dir);
  return q;
}

// An index is chosen so that its own order is the order asked for. The newest entry per key needs
// entries grouped by key, hence the by-key index even with an author filter.
IndexKind index_kind(const Query& q) {
  if (std::holds_alternative<SingleLatestPerKey>(q.kind)) return ByKeyIndex{q.filter_key, q.filter_author, true};
  const auto& flat = std::get<FlatQuery>(q.kind);
  // With one author fixed, key-author order is simply key order, which the records table already
  // gives within that author. So sorting by KeyAuthor uses the by-key index only when the author
  // is open.
  if (flat.sort_by == SortBy::KeyAuthor && !q.filter_author.author) return ByKeyIndex{q.filter_key, {}, false};
  return RecordsIndex{q.filter_author, q.filter_key};
}

}  // namespace pemu::docs::store
