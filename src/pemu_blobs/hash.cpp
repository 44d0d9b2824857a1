// The blob content hash, blob formats and hash-and-format pairs.
#include "pemu_blobs/hash.hpp"

#include "base/encoding.hpp"

namespace pemu::blobs {

Hash Hash::from_bytes(std::span<const uint8_t, kSize> bytes) {
  std::array<uint8_t, kSize> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return Hash(a);
}

const Hash& Hash::empty() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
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

std::string_view debug(BlobFormat f) { return f == BlobFormat::Raw ? "Raw" : "HashSeq"; }

void encode(base::codec::Writer& w, BlobFormat f) { w.variant(static_cast<uint64_t>(f)); }

base::codec::Result<BlobFormat> decode_blob_format(base::codec::Reader& r) {
  // A 32-bit varint of at most 5 bytes, non-minimal forms included.
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    auto b = r.byte();
    if (!b) return std::unexpected(b.error());
    // The fifth byte supplies bits 28 to 31, so anything above 15 would overflow 32 bits; a
    // continuation bit here would ask for a sixth byte.
    if (i == 4 && (*b & 0x80 || *b > 15))
      return std::unexpected(base::codec::CodecError(base::codec::CodecError::VarintOverflow));
    // Low seven bits first: 0x81 0x00 gives 1, then adds 0 << 7, and is accepted as HashSeq.
    v |= static_cast<uint32_t>(*b & 0x7f) << (7 * i);
    if (!(*b & 0x80)) break;
  }
  // Checked before the cast, so a BlobFormat outside the two enumerators is never returned.
  if (v > 1) return std::unexpected(base::codec::CodecError(base::codec::CodecError::BadVariant));
  return static_cast<BlobFormat>(v);
}

void HashAndFormat::encode(base::codec::Writer& w) const {
  hash.encode(w);
  // Qualified because the member encode hides the free function of that name.
  pemu::blobs::encode(w, format);
}

bool HashAndFormat::encode_into(std::span<uint8_t> out) const {
  if (out.size() < kEncodedSize) return false;
  std::copy(hash.bytes().begin(), hash.bytes().end(), out.begin());
  // Format values 0 and 1 each fit one varint byte, so this matches what encode writes; bytes of
  // out past the 33rd stay untouched.
  out[32] = static_cast<uint8_t>(format);
  return true;
}

base::codec::Result<HashAndFormat> HashAndFormat::decode(base::codec::Reader& r) {
  auto h = Hash::decode(r);
  if (!h) return std::unexpected(h.error());
  auto f = decode_blob_format(r);
  if (!f) return std::unexpected(f.error());
  return HashAndFormat{*h, *f};
}

// "s" is not a hex digit, so the prefix cannot be mistaken for part of the hash.
std::string HashAndFormat::to_string() const { return (format == BlobFormat::HashSeq ? "s" : "") + hash.to_hex(); }

std::string HashAndFormat::debug() const {
  return "(" + hash.to_hex() + ", " + std::string(pemu::blobs::debug(format)) + ")";
}

}  // namespace pemu::blobs
