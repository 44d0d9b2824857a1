// The content hash that names a blob: 32 raw bytes, shown as 64 lower-case hex digits.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "base/codec.hpp"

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

  // Compact form: the 32 bytes raw, no length prefix.
  void encode(base::codec::Writer& w) const { w.raw(bytes_); }
  static base::codec::Result<Hash> decode(base::codec::Reader& r);

  // Ordered as the 32 bytes compared lexicographically.
  friend constexpr auto operator<=>(const Hash&, const Hash&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Hash& h) { return os << h.to_hex(); }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

}  // namespace pemu::blobs

template <>
struct std::hash<pemu::blobs::Hash> {
  size_t operator()(const pemu::blobs::Hash& h) const noexcept {
    size_t v = 0;
    for (size_t i = 0; i < sizeof v; ++i) v = v << 8 | h.bytes()[i];
    return v;
  }
};
