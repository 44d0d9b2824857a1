// Recovery of the account root key: 2-of-3 splitting over GF(2^8), recovery cards, and the PIN-sealed text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "dovecask_core/keyfile.hpp"
#include "dovecask_core/keys.hpp"

namespace dovecask::core {

enum class RecoveryErrorKind {
  Random,
  Identity,
  NotACard,
  Checksum,
  Damaged,
  SameShare,
  DifferentVaults,
  Mismatch,
  PinTooShort,
  WrongPin,
  Seal,
};
std::string_view describe(RecoveryErrorKind kind);
// Random carries the random source's error, Identity the identity error (shown unchanged) and Seal the key
// file error, each as the cause. SameShare carries the share's letter, PinTooShort the minimum length.
struct RecoveryError : base::Error<RecoveryErrorKind> {
  using Error::Error;
  using enum RecoveryErrorKind;
  static RecoveryError same_share(char letter);
  static RecoveryError pin_too_short(size_t minimum);
  char letter = 0;
  size_t minimum = 0;
};

inline constexpr size_t kMinPinLength = 6;
inline constexpr size_t kShareBytes = 42;
inline constexpr size_t kCardBytes = kShareBytes + 4;
inline constexpr std::string_view kLabelRecoveryAccount = "dovecask/v1/recovery/account";
inline constexpr std::string_view kLabelRecoveryCard = "dovecask/v1/recovery/card";

class GuardianBlob;

// One share of a split: x-coordinate index + 1, the split's set id, and one y-value per root key byte.
// Zeroed when released.
class RecoveryShare {
 public:
  RecoveryShare(uint8_t index, std::span<const uint8_t, 8> set_id, std::span<const uint8_t, 32> value)
      : index_(index), set_id_(set_id), value_(value) {}

  uint8_t index() const { return index_; }
  // "A", "B" or "C".
  char letter() const { return static_cast<char>('A' + index_); }
  std::span<const uint8_t, 8> set_id() const { return set_id_.bytes(); }
  std::span<const uint8_t, 32> value() const { return value_.bytes(); }

  // format byte 1, index + 1, set id, value.
  base::SecretArray<kShareBytes> to_bytes() const;
  // Damaged unless 42 bytes, format byte 1 and index byte 1, 2 or 3.
  static std::expected<RecoveryShare, RecoveryError> from_bytes(std::span<const uint8_t> bytes);

  // "DC" and the base32 of binary form and checksum in dash-separated groups of 4: 95 characters.
  base::SecretString to_card() const;
  static std::expected<RecoveryShare, RecoveryError> from_card(std::string_view text);

  // Seals the binary form under the PIN (at least 6 characters) with the recovery PIN costs.
  std::expected<GuardianBlob, RecoveryError> seal_with_pin(std::string_view pin) const;

 private:
  uint8_t index_;
  base::SecretArray<8> set_id_;
  base::SecretArray<32> value_;
};

// The three shares of one split, in index order.
struct RecoverySet {
  std::array<RecoveryShare, 3> shares;
};

// A share sealed in a passphrase box under a PIN; its text is "DCC-" and the base32 of the box.
class GuardianBlob {
 public:
  explicit GuardianBlob(PassphraseBox box) : box_(std::move(box)) {}

  std::string to_text() const;
  // Damaged for anything but a "DCC" text of a box made with exactly the recovery PIN costs: a pasted text
  // decides how much memory and time opening takes, so no other costs are accepted.
  static std::expected<GuardianBlob, RecoveryError> from_text(std::string_view text);
  // WrongPin for a wrong PIN or an altered box; Damaged for any other failure.
  std::expected<RecoveryShare, RecoveryError> open(std::string_view pin) const;

  const PassphraseBox& box() const { return box_; }

 private:
  PassphraseBox box_;
};

// Splits the root key into three shares, any two of which rebuild it.
std::expected<RecoverySet, RecoveryError> split_recovery(const AccountRootKey& root);
// Joins two shares of one split and checks the result against their set id.
std::expected<AccountRootKey, RecoveryError> recover(const RecoveryShare& a, const RecoveryShare& b);

// The set id of a root key: SHA-256("dovecask/v1/recovery/account" || account public key), first 8 bytes.
std::array<uint8_t, 8> recovery_set_id(std::span<const uint8_t, 32> account_public_key);

// This module's base32: Crockford's alphabet, most significant bits first, no padding or check symbol.
std::string base32_encode(std::span<const uint8_t> bytes);
// Skips '-' and ' ', reads lower case as upper, I and L as 1, O as 0; anything else, or more than 4 or
// non-zero leftover bits, is nothing.
std::optional<base::SecretVec> base32_decode(std::string_view text);

// The first 4 bytes of SHA-256("dovecask/v1/recovery/card" || binary form).
std::array<uint8_t, 4> card_checksum(std::span<const uint8_t, kShareBytes> share);

namespace detail {
// GF(2^8) with the reduction polynomial 0x11B, by shift and XOR, with no secret-dependent branch or lookup.
uint8_t gf_mul(uint8_t a, uint8_t b);
uint8_t gf_inv(uint8_t a);
// Unicode white space trimmed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
}  // namespace detail

}  // namespace dovecask::core
