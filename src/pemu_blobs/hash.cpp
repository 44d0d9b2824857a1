// The blob content hash value type.
#include "pemu_blobs/hash.hpp"

#include "base/encoding.hpp"

namespace pemu::blobs {

Hash Hash::from_bytes(std::span<const uint8_t, kSize> bytes) {
  std::array<uint8_t, kSize> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return Hash(a);
}

const Hash& Hash::empty() {
  static const Hash h = [] {
    std::array<uint8_t, kSize> a{};
    base::from_hex_into("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262", a);
    return Hash(a);
  }();
  return h;
}

std::string Hash::to_hex() const { return base::to_hex(bytes_); }

std::string Hash::fmt_short() const { return base::to_hex(std::span(bytes_).first<5>()); }

base::codec::Result<Hash> Hash::decode(base::codec::Reader& r) {
  auto a = r.array<kSize>();
  if (!a) return std::unexpected(a.error());
  return Hash(*a);
}

}  // namespace pemu::blobs
