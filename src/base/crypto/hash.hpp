// SHA-256, SHA-512, HMAC-SHA256 and HKDF-SHA256 (RFC 5869).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace base::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;

Sha256Digest sha256(std::span<const uint8_t> data);
Sha512Digest sha512(std::span<const uint8_t> data);
Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// HMAC-SHA256 over several parts, as if they were one message.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const uint8_t> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256& update(std::span<const uint8_t> part);
  Sha256Digest finish();

 private:
  alignas(64) uint8_t state_[512];
};

enum class HkdfErrorKind { OutputTooLong };
std::string_view describe(HkdfErrorKind kind);
struct HkdfError : Error<HkdfErrorKind> {
  using Error::Error;
  using enum HkdfErrorKind;
};

// HKDF-Extract; an empty salt means 32 zero bytes.
SecretArray<32> hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand into out (at most 255 * 32 bytes).
std::expected<void, HkdfError> hkdf_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                           std::span<uint8_t> out);
// Extract then expand.
std::expected<void, HkdfError> hkdf(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                                    std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace base::crypto
