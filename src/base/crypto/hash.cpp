// SHA-2, HMAC-SHA256 and HKDF-SHA256 over libsodium.
#include "base/crypto/hash.hpp"

#include <sodium.h>

#include <cstring>


namespace base::crypto {

// Wraps libsodium's one-shot hashes and its streaming HMAC, and builds HKDF on top of that HMAC.
// An HmacSha256 holds libsodium's state in its own raw byte buffer, so this check must hold for
// the casts below to stay inside it. Parts go in through update, and finish ends the computation.
// hkdf runs hkdf_extract, then hkdf_expand with the resulting key.
static_assert(sizeof(crypto_auth_hmacsha256_state) <= 512);

Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Digest d;
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

Sha512Digest sha512(std::span<const uint8_t> data) {
  Sha512Digest d;
  crypto_hash_sha512(d.data(), data.data(), data.size());
  return d;
}

HmacSha256::HmacSha256(std::span<const uint8_t> key) {
  crypto_auth_hmacsha256_init(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_), key.data(), key.size());
}

HmacSha256::~HmacSha256() { sodium_memzero(state_, sizeof state_); }

HmacSha256& HmacSha256::update(std::span<const uint8_t> part) {
  crypto_auth_hmacsha256_update(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_), part.data(), part.size());
  return *this;
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest d;
  crypto_auth_hmacsha256_final(reinterpret_cast<crypto_auth_hmacsha256_state*>(state_), d.data());
  return d;
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return HmacSha256(key).update(message).finish();
}

std::string_view describe(HkdfErrorKind kind) {
  switch (kind) {
    case HkdfErrorKind::OutputTooLong: return "HKDF output length too large";
  }
  return "HKDF failed";
}

SecretArray<32> hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  static constexpr uint8_t kZeroSalt[32] = {};
  // The span outlives this statement because kZeroSalt is static.
  if (salt.empty()) salt = kZeroSalt;
  SecretArray<32> prk;
  Sha256Digest d = hmac_sha256(salt, ikm);
  std::memcpy(prk.data(), d.data(), 32);
  // d is a second copy of prk in a plain array, so it is wiped by hand.
  secure_zero(d);
  return prk;
}

std::expected<void, HkdfError> hkdf_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                           std::span<uint8_t> out) {
  // The block counter is one byte starting at 1, so 255 blocks, 8160 bytes, is the limit. Nothing
  // has been written to out at this point.
  if (out.size() > 255 * 32) return std::unexpected(HkdfError::OutputTooLong);
  Sha256Digest t{};
  size_t t_len = 0;
  for (size_t done = 0, i = 1; done < out.size(); ++i) {
    HmacSha256 mac(prk);
    // Each block chains in the previous one; t_len is 0 on the first pass, so block 1 covers only
    // info and the counter.
    mac.update({t.data(), t_len}).update(info);
    const uint8_t counter = static_cast<uint8_t>(i);
    mac.update({&counter, 1});
    t = mac.finish();
    t_len = t.size();
    // The last block may be cut: 42 bytes take 32 from block 1 and 10 from block 2.
    size_t n = std::min(t.size(), out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  secure_zero(t);
  return {};
}

std::expected<void, HkdfError> hkdf(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                                    std::span<const uint8_t> info, std::span<uint8_t> out) {
  auto prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk.bytes(), info, out);
}

}  // namespace base::crypto
