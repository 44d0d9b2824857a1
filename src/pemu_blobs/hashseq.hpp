// The content of a HashSeq-format blob: a shared buffer of 32-byte hashes, read in order.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "hashweave/io.hpp"
#include "pemu_blobs/hash.hpp"

namespace pemu::blobs {

class HashSeq {
 public:
  HashSeq() = default;
  // The bytes when their length is a multiple of 32, else "invalid hash sequence".
  static std::expected<HashSeq, std::string> try_from(hashweave::Bytes bytes);

  size_t size() const { return bytes_.size() / Hash::kSize; }
  bool empty() const { return bytes_.empty(); }
  std::optional<Hash> get(size_t index) const;
  const hashweave::Bytes& bytes() const { return bytes_; }

  class Iter {
   public:
    explicit Iter(hashweave::Bytes rest) : rest_(std::move(rest)) {}
    // The first remaining hash; the rest shrinks by 32 bytes, sharing the same storage.
    std::optional<Hash> next();

   private:
    hashweave::Bytes rest_;
  };
  Iter iter() const { return Iter(bytes_); }

 private:
  explicit HashSeq(hashweave::Bytes b) : bytes_(std::move(b)) {}
  hashweave::Bytes bytes_;
};

}  // namespace pemu::blobs
