// The endpoint's two QUIC secrets, fresh at every bind and never stored: the token key that seals
// address-validation tokens (one AES-256-GCM record body each) and the keyed-BLAKE3 HMAC key.
#pragma once

#include "base/random.hpp"
#include "base/secret.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace pemu::quic::tls {

// The 128-bit number that accompanies each seal and open; the first 12 bytes of its little-endian form are the IV.
using TokenNonce = unsigned __int128;

inline constexpr std::size_t kTokenTagLen = 16;
// A sealed token is its data, one content-type byte and the tag.
inline constexpr std::size_t kTokenOverhead = 1 + kTokenTagLen;

class TokenKey {
 public:
  static std::expected<TokenKey, base::random::RandomError> generate();
  explicit TokenKey(std::span<const std::uint8_t, 32> key) : key_(key) {}

  // Replaces buf's data by its sealed form (data, 0x17, AES-256-GCM over both with the additional data
  // 17 03 03 <sealed length, 16-bit big-endian>, then the tag). False leaves buf unchanged.
  bool seal(TokenNonce nonce, std::vector<std::uint8_t>& buf) const;
  // Decrypts a sealed form in place and returns the data (a prefix of buf); nothing for any failure.
  std::optional<std::span<std::uint8_t>> open(TokenNonce nonce, std::span<std::uint8_t> buf) const;

 private:
  base::SecretArray<32> key_;
};

class HmacKey {
 public:
  static constexpr std::size_t kTagLen = 32;
  static std::expected<HmacKey, base::random::RandomError> generate();
  explicit HmacKey(std::span<const std::uint8_t, 32> key) : key_(key) {}

  // The keyed BLAKE3 hash of data.
  std::array<std::uint8_t, kTagLen> sign(std::span<const std::uint8_t> data) const;
  // Constant time; a tag of any length but 32 fails.
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const;

 private:
  base::SecretArray<32> key_;
};

}  // namespace pemu::quic::tls
