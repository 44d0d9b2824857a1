// The newest timestamp per author, as sent to other peers after an exchange, with its size-bounded encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/codec.hpp"
#include "pemu_docs/keys.hpp"

namespace pemu::docs::heads {

class AuthorHeads {
 public:
  // Keeps the larger timestamp of an author.
  void insert(const AuthorId& author, uint64_t timestamp);
  // Pairs newest first (timestamp varint, then the 32 author bytes) after a varint count. Authors sharing a
  // timestamp leave one pair, the greatest author. With a limit, the newest pairs whose whole encoding fits.
  base::codec::Result<std::vector<uint8_t>> encode(std::optional<size_t> limit = std::nullopt) const;
  // Bytes after the list are ignored; a repeated author keeps its larger timestamp.
  static base::codec::Result<AuthorHeads> decode(std::span<const uint8_t> bytes);
  // How many of our authors `other` lacks or holds at a smaller timestamp; nullopt for none.
  std::optional<size_t> has_news_for(const AuthorHeads& other) const;

  std::optional<uint64_t> get(const AuthorId& author) const;
  size_t size() const { return heads_.size(); }
  bool empty() const { return heads_.empty(); }
  friend bool operator==(const AuthorHeads&, const AuthorHeads&) = default;

 private:
  std::map<AuthorId, uint64_t> heads_;
};

}  // namespace pemu::docs::heads
