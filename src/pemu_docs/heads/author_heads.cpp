// Author heads.
#include "pemu_docs/heads/author_heads.hpp"

namespace pemu::docs::heads {

// Holds one timestamp per author in a map ordered by author, and converts it to and from a compact
// list. Writes to the map go through insert, which decode also uses, so a repeated author can
// never lower a stored time. The encoder regroups the entries by timestamp to emit the newest
// first, and the news check compares two sets through get.
void AuthorHeads::insert(const AuthorId& author, uint64_t timestamp) {
  auto [it, fresh] = heads_.try_emplace(author, timestamp);
  if (!fresh) it->second = std::max(it->second, timestamp);
}

base::codec::Result<std::vector<uint8_t>> AuthorHeads::encode(std::optional<size_t> limit) const {
  // Ascending authors: a later (greater) author under the same timestamp wins.
  std::map<uint64_t, AuthorId> by_time;
  for (const auto& [author, ts] : heads_) by_time[ts] = author;
  std::vector<std::pair<uint64_t, AuthorId>> pairs;
  size_t body = 0;
  for (auto it = by_time.rbegin(); it != by_time.rend(); ++it) {
    const size_t pair_size = base::codec::varint_size(it->first) + 32;
    // The count's own varint is measured too, since it grows to two bytes at 128 pairs. Stopping
    // at the first misfit, not skipping it, keeps the output an unbroken run of the newest pairs.
    if (limit && base::codec::varint_size(pairs.size() + 1) + body + pair_size > *limit) break;
    body += pair_size;
    pairs.emplace_back(it->first, it->second);
  }
  base::codec::Writer w;
  w.varint(pairs.size());
  for (const auto& [ts, author] : pairs) {
    w.varint(ts);
    author.encode(w);
  }
  return w.take();
}

base::codec::Result<AuthorHeads> AuthorHeads::decode(std::span<const uint8_t> bytes) {
  base::codec::Reader r(bytes);
  // 33 bytes is the smallest pair: a one-byte timestamp and 32 author bytes.
  auto n = r.count(33);
  if (!n) return std::unexpected(n.error());
  AuthorHeads heads;
  for (size_t i = 0; i < *n; ++i) {
    auto ts = r.varint();
    if (!ts) return std::unexpected(ts.error());
    auto author = AuthorId::decode(r);
    if (!author) return std::unexpected(author.error());
    heads.insert(*author, *ts);
  }
  return heads;
}

std::optional<size_t> AuthorHeads::has_news_for(const AuthorHeads& other) const {
  size_t news = 0;
  for (const auto& [author, ts] : heads_) {
    auto theirs = other.get(author);
    if (!theirs || *theirs < ts) ++news;
  }
  if (news == 0) return std::nullopt;
  return news;
}

std::optional<uint64_t> AuthorHeads::get(const AuthorId& author) const {
  auto it = heads_.find(author);
  if (it == heads_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pemu::docs::heads
