// The passphrase box: a secret sealed under a key that Argon2id derives from a passphrase and a random salt.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "dovecask_core/keys.hpp"

namespace dovecask::core {

enum class KeyfileErrorKind { Random, Key, WrongPassphrase, InvalidParams, UnsupportedVersion };
std::string_view describe(KeyfileErrorKind kind);
// Random carries the random source's error and Key the KeyError, each as the cause; Key shows the KeyError's
// message unchanged. UnsupportedVersion carries the version byte found.
struct KeyfileError : base::Error<KeyfileErrorKind> {
  using Error::Error;
  using enum KeyfileErrorKind;
  static KeyfileError unsupported_version(uint8_t found);
  uint8_t found_version = 0;
};

// Argon2id costs: memory in KiB, passes, lanes.
struct KdfParams {
  uint32_t m_cost = 0;
  uint32_t t_cost = 0;
  uint32_t p_cost = 0;

  static constexpr uint32_t kMaxMemoryKib = 1'048'576;
  static constexpr uint32_t kMaxPasses = 16;
  static constexpr uint32_t kMaxLanes = 8;

  // The node's stored secrets.
  static constexpr KdfParams default_set() { return {19'456, 2, 1}; }
  // The PIN-sealed recovery text.
  static constexpr KdfParams recovery_pin() { return {65'536, 3, 1}; }

  // 1 <= t <= 16, 1 <= p <= 8, 8 <= m <= 1 GiB and m >= 8 p.
  bool in_range() const;
  // The 32-byte box key from the passphrase and salt; out-of-range costs are InvalidParams before any memory
  // is reserved.
  std::expected<SecretBytes, KeyfileError> derive(std::span<const uint8_t> passphrase,
                                                  std::span<const uint8_t, 16> salt) const;

  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

class PassphraseBox {
 public:
  static constexpr uint8_t kVersion = 1;
  static constexpr size_t kSaltSize = 16;
  static constexpr size_t kAdSize = 47;
  static constexpr std::string_view kLabel = "dovecask/v1/keyfile";

  // seal_with the default costs.
  static std::expected<PassphraseBox, KeyfileError> seal(std::span<const uint8_t> passphrase,
                                                         std::span<const uint8_t> secret);
  static std::expected<PassphraseBox, KeyfileError> seal(std::string_view passphrase, std::span<const uint8_t> secret) {
    return seal(label_bytes(passphrase), secret);
  }
  static std::expected<PassphraseBox, KeyfileError> seal_with(const KdfParams& params,
                                                              std::span<const uint8_t> passphrase,
                                                              std::span<const uint8_t> secret);

  // The secret, in a buffer that is zeroed when released.
  std::expected<base::SecretVec, KeyfileError> open(std::span<const uint8_t> passphrase) const;
  std::expected<base::SecretVec, KeyfileError> open(std::string_view passphrase) const {
    return open(label_bytes(passphrase));
  }

  // version, m, t, p (varints), salt (raw), nonce (raw), ciphertext (counted). Decoding ignores trailing bytes
  // and checks neither the version nor the costs: open does.
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<PassphraseBox> decode(base::codec::Reader& r);
  std::vector<uint8_t> to_bytes() const;
  static base::codec::Result<PassphraseBox> from_bytes(std::span<const uint8_t> bytes);

  // The associated data: label, the three costs as 4 bytes big-endian each, the salt.
  static std::array<uint8_t, kAdSize> associated_data(const KdfParams& params, std::span<const uint8_t, 16> salt);

  uint8_t version = kVersion;
  KdfParams params;
  std::array<uint8_t, kSaltSize> salt{};
  std::array<uint8_t, SealedBox::kNonceSize> nonce{};
  std::vector<uint8_t> ciphertext;

  friend bool operator==(const PassphraseBox&, const PassphraseBox&) = default;
};

}  // namespace dovecask::core
