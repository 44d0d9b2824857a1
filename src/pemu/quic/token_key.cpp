// The token key's record sealing over GnuTLS's AES-256-GCM, and the keyed-BLAKE3 HMAC key.
#include "pemu/quic/token_key.hpp"

#include "base/crypto/blake3.hpp"
#include "base/endian.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace pemu::quic::tls {

namespace {

// The byte serves twice: as the content type that ends the inner plaintext and as the first byte
// of the additional data. Sealing and opening must agree on both.
constexpr std::uint8_t kApplicationData = 0x17;

// Bits 0 to 63 fill the first eight bytes and bits 64 to 95 the last four; bits 96 to 127 are
// dropped. Nonce 7 gives 07 and eleven zero bytes, and two nonces that differ only in the top 32
// bits give the same IV.
std::array<std::uint8_t, 12> iv_of(TokenNonce nonce) {
  std::array<std::uint8_t, 12> iv;
  base::endian::store_le<std::uint64_t>(iv.data(), static_cast<std::uint64_t>(nonce));
  base::endian::store_le<std::uint32_t>(iv.data() + 8, static_cast<std::uint32_t>(nonce >> 64));
  return iv;
}

// The length is narrowed to 16 bits, so callers must first refuse anything above 0xffff. Five
// bytes of data seal to 22, which gives 17 03 03 00 16.
std::array<std::uint8_t, 5> additional_data(std::size_t sealed_len) {
  std::array<std::uint8_t, 5> ad = {kApplicationData, 0x03, 0x03, 0, 0};
  base::endian::store_be<std::uint16_t>(ad.data() + 3, static_cast<std::uint16_t>(sealed_len));
  return ad;
}

// One AES-256-GCM handle per call: the keys are shared between threads, the handles are not.
class Aead {
 public:
  explicit Aead(std::span<const std::uint8_t, 32> key) {
    gnutls_datum_t k{const_cast<unsigned char*>(key.data()), 32};
    // A constructor has no result to return, so a null handle marks the failure and callers test
    // get() before use.
    if (gnutls_aead_cipher_init(&h_, GNUTLS_CIPHER_AES_256_GCM, &k) < 0) h_ = nullptr;
  }
  ~Aead() {
    if (h_) gnutls_aead_cipher_deinit(h_);
  }
  // A copy would share the handle, and both destructors would release it.
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  gnutls_aead_cipher_hd_t get() const { return h_; }

 private:
  gnutls_aead_cipher_hd_t h_ = nullptr;
};

}  // namespace

std::expected<TokenKey, base::random::RandomError> TokenKey::generate() {
  base::SecretArray<32> key;
  if (auto r = base::random::fill(key.mutable_bytes()); !r) return std::unexpected(r.error());
  return TokenKey(key.bytes());
}

bool TokenKey::seal(TokenNonce nonce, std::vector<std::uint8_t>& buf) const {
  const std::size_t sealed_len = buf.size() + kTokenOverhead;
  // The length must fit the 16-bit field of the additional data, so the most data one token can
  // carry is 65535 - 17 = 65518 bytes.
  if (sealed_len > 0xffff) return false;
  Aead aead(key_.bytes());
  if (!aead.get()) return false;
  std::vector<std::uint8_t> inner(buf.begin(), buf.end());
  inner.push_back(kApplicationData);
  std::vector<std::uint8_t> out(sealed_len);
  // GnuTLS reads the room available from out_len and writes back the length produced, ciphertext
  // and tag together.
  std::size_t out_len = out.size();
  const auto iv = iv_of(nonce);
  const auto ad = additional_data(sealed_len);
  if (gnutls_aead_cipher_encrypt(aead.get(), iv.data(), iv.size(), ad.data(), ad.size(), kTokenTagLen,
                                 inner.data(), inner.size(), out.data(), &out_len) < 0 ||
      out_len != sealed_len) {
    return false;
  }
  buf = std::move(out);
  return true;
}

std::optional<std::span<std::uint8_t>> TokenKey::open(TokenNonce nonce, std::span<std::uint8_t> buf) const {
  // The lower bound keeps the subtraction for plain's size from wrapping below zero. Exactly 16
  // bytes pass, leave an empty plaintext and end at the check for a missing content type.
  if (buf.size() < kTokenTagLen || buf.size() > 0xffff) return std::nullopt;
  Aead aead(key_.bytes());
  if (!aead.get()) return std::nullopt;
  const auto iv = iv_of(nonce);
  const auto ad = additional_data(buf.size());
  // Decrypting into a separate buffer leaves buf as it was on every failure.
  std::vector<std::uint8_t> plain(buf.size() - kTokenTagLen);
  std::size_t plain_len = plain.size();
  if (gnutls_aead_cipher_decrypt(aead.get(), iv.data(), iv.size(), ad.data(), ad.size(), kTokenTagLen, buf.data(),
                                 buf.size(), plain.data(), &plain_len) < 0 ||
      plain_len != plain.size()) {
    return std::nullopt;
  }
  // The inner plaintext: data, content type, zero padding.
  while (plain_len > 0 && plain[plain_len - 1] == 0) --plain_len;
  // Nothing but zeros means there is no content type. Data that itself ends in zeros is kept,
  // because the type byte stands after it: 61 00 17 becomes 61 00.
  if (plain_len == 0) return std::nullopt;
  --plain_len;
  std::copy_n(plain.begin(), plain_len, buf.begin());
  return buf.first(plain_len);
}

std::expected<HmacKey, base::random::RandomError> HmacKey::generate() {
  base::SecretArray<32> key;
  if (auto r = base::random::fill(key.mutable_bytes()); !r) return std::unexpected(r.error());
  return HmacKey(key.bytes());
}

std::array<std::uint8_t, HmacKey::kTagLen> HmacKey::sign(std::span<const std::uint8_t> data) const {
  return base::crypto::blake3::keyed_hash(key_.bytes(), data);
}

bool HmacKey::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const {
  const auto want = sign(data);
  return base::ct_equal(want, tag);
}

}  // namespace pemu::quic::tls
