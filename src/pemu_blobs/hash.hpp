// The content hash that names a blob (32 raw bytes, shown as 64 lower-case hex digits), how a blob's bytes are
// read (BlobFormat) and the pair of both that tags, temporary tags and downloads name.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/endian.hpp"

namespace pemu::blobs {

class Hash {
 public:
  static constexpr size_t kSize = 32;

  constexpr Hash() = default;
  constexpr explicit Hash(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}
  static Hash from_bytes(std::span<const uint8_t, kSize> bytes);
  // The hash of zero bytes of content.
  static const Hash& empty();

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  // 64 lower-case hex digits, byte 0 first.
  std::string to_hex() const;
  // The hex form of the first 5 bytes: 10 characters.
  std::string fmt_short() const;
  // "Hash(" the 64 digits ")".
  std::string debug() const { return "Hash(" + to_hex() + ")"; }

  // Compact form: the 32 bytes raw, no length prefix.
  void encode(base::codec::Writer& w) const { w.raw(bytes_); }
  static base::codec::Result<Hash> decode(base::codec::Reader& r);

  // Ordered as the 32 bytes compared lexicographically.
  friend constexpr auto operator<=>(const Hash&, const Hash&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Hash& h) { return os << h.to_hex(); }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

enum class BlobFormat : uint8_t { Raw = 0, HashSeq = 1 };
// "Raw" or "HashSeq".
std::string_view debug(BlobFormat f);
// The variant index as a varint: 0x00 or 0x01.
void encode(base::codec::Writer& w, BlobFormat f);
// A varint of at most 5 bytes (a non-minimal form is accepted); a value other than 0 or 1 is refused.
base::codec::Result<BlobFormat> decode_blob_format(base::codec::Reader& r);

struct HashAndFormat {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;

  static HashAndFormat raw(const Hash& h) { return {h, BlobFormat::Raw}; }
  static HashAndFormat hash_seq(const Hash& h) { return {h, BlobFormat::HashSeq}; }

  static constexpr size_t kEncodedSize = 33;
  // The 32 hash bytes, then the format byte.
  void encode(base::codec::Writer& w) const;
  // Into a fixed buffer (the tags table's value): false when it is shorter than 33 bytes.
  bool encode_into(std::span<uint8_t> out) const;
  static base::codec::Result<HashAndFormat> decode(base::codec::Reader& r);

  // The hex digits, after an "s" for a hash sequence.
  std::string to_string() const;
  // "(<hex>, Raw)".
  std::string debug() const;
  friend auto operator<=>(const HashAndFormat&, const HashAndFormat&) = default;
};

}  // namespace pemu::blobs

template <>
struct std::hash<pemu::blobs::Hash> {
  size_t operator()(const pemu::blobs::Hash& h) const noexcept {
    return static_cast<size_t>(base::endian::load_be<uint64_t>(h.bytes().data()));
  }
};
