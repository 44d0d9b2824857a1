// Splitting the account root key into three shares and joining two; the PIN-sealed share text.
#include "dovecask_core/recovery.hpp"

#include <cstring>
#include <string>

#include "base/crypto/hash.hpp"
#include "base/random.hpp"
#include "dovecask_core/identity.hpp"

namespace dovecask::core {
namespace {

// Stands first in every serialised share, and from_bytes refuses any other value, so changing it
// makes existing shares unreadable.
constexpr uint8_t kShareFormat = 1;

// The public key of the account signing key derived from the root key.
std::expected<AccountPublicKey, RecoveryError> account_public_key(const AccountRootKey& root) {
  auto key = AccountSigningKey::from_root(root);
  if (!key) return std::unexpected(RecoveryError(RecoveryError::Identity, key.error()));
  return key->public_key();
}

// Counts characters by skipping UTF-8 continuation bytes (binary 10xxxxxx), so "é1" has three
// bytes but counts as 2. It expects valid UTF-8.
size_t count_scalar_values(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string_view describe(RecoveryErrorKind kind) {
  switch (kind) {
    case RecoveryErrorKind::Random: return "system random number generator unavailable";
    case RecoveryErrorKind::Identity: return "";  // transparent: the identity error's own message
    case RecoveryErrorKind::NotACard: return "this is not a DoveCask recovery card";
    case RecoveryErrorKind::Checksum: return "the recovery card has a typo (checksum mismatch)";
    case RecoveryErrorKind::Damaged: return "damaged recovery share";
    case RecoveryErrorKind::SameShare: return "two different recovery shares are needed";
    case RecoveryErrorKind::DifferentVaults: return "the recovery shares belong to different vaults";
    case RecoveryErrorKind::Mismatch:
      return "the recovery shares do not fit together (altered, or from an older recovery set)";
    case RecoveryErrorKind::PinTooShort: return "the PIN is too short";
    case RecoveryErrorKind::WrongPin: return "wrong PIN, or the recovery blob was altered";
    case RecoveryErrorKind::Seal: return "sealing the recovery blob failed";
  }
  // Reached only for a value outside the enumeration.
  return "recovery error";
}

RecoveryError RecoveryError::same_share(char letter) {
  // The text starts as a std::string because adding a char to a literal would move the pointer
  // instead of appending. The letter is also kept in its own field, so callers need not parse the
  // message.
  RecoveryError e(SameShare,
                  std::string("two different recovery shares are needed (got share ") + letter + " twice)");
  e.letter = letter;
  return e;
}

RecoveryError RecoveryError::pin_too_short(size_t min) {
  RecoveryError e(PinTooShort, "the PIN must have at least " + std::to_string(min) + " digits");
  e.minimum = min;
  return e;
}

namespace detail {

// Multiplies in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1. It always runs eight rounds and uses masks
// instead of branches or tables, since the operands include secret bytes. For 0x80 times 2, the
// first round shifts the top bit out and leaves 0x1B, which the second round adds to the result.
uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= static_cast<uint8_t>(a & -(b & 1));
    // The mask is 0xFF when the top bit is set and 0 otherwise. It must be taken before the shift,
    // which loses that bit.
    const uint8_t carry = static_cast<uint8_t>(-(a >> 7));
    a = static_cast<uint8_t>((a << 1) ^ (0x1B & carry));
    b >>= 1;
  }
  return r;
}

uint8_t gf_inv(uint8_t a) {
  // a^254 = a^-1 for a != 0 (and 0 for 0), by a fixed square-and-multiply chain.
  uint8_t result = 1, power = a;
  // Squaring comes before multiplying, so the power for bit 0 is left out and the exponents add up
  // to 2 + 4 + ... + 128 = 254.
  for (int bit = 1; bit < 8; ++bit) {  // 254 = 0b11111110
    power = gf_mul(power, power);
    result = gf_mul(result, power);
  }
  return result;
}

}  // namespace detail

// The id depends only on the account's public key, so splitting the same root twice gives the same
// id. It therefore names the vault, not one particular split.
std::array<uint8_t, 8> recovery_set_id(std::span<const uint8_t, 32> account_public_key) {
  std::array<uint8_t, kLabelRecoveryAccount.size() + 32> input;
  std::memcpy(input.data(), kLabelRecoveryAccount.data(), kLabelRecoveryAccount.size());
  std::memcpy(input.data() + kLabelRecoveryAccount.size(), account_public_key.data(), 32);
  auto digest = base::crypto::sha256(input);
  std::array<uint8_t, 8> id;
  std::memcpy(id.data(), digest.data(), 8);
  return id;
}

// Layout: format byte, share number 1 to 3, eight bytes of set id, then the 32-byte value from
// offset 10. The number is the index plus one, which is also the x used in splitting.
base::SecretArray<kShareBytes> RecoveryShare::to_bytes() const {
  base::SecretArray<kShareBytes> out;
  out.data()[0] = kShareFormat;
  out.data()[1] = static_cast<uint8_t>(index_ + 1);
  std::memcpy(out.data() + 2, set_id_.data(), 8);
  std::memcpy(out.data() + 10, value_.data(), 32);
  return out;
}

std::expected<RecoveryShare, RecoveryError> RecoveryShare::from_bytes(std::span<const uint8_t> bytes) {
  // The length is checked first, which makes the reads and the fixed subspans below valid. Number
  // 0 is refused too: shares are points at x = 1 to 3, and the value at x = 0 is the secret
  // itself.
  if (bytes.size() != kShareBytes || bytes[0] != kShareFormat || bytes[1] < 1 || bytes[1] > 3)
    return std::unexpected(RecoveryError::Damaged);
  return RecoveryShare(static_cast<uint8_t>(bytes[1] - 1), bytes.subspan<2, 8>(), bytes.subspan<10, 32>());
}

std::expected<RecoverySet, RecoveryError> split_recovery(const AccountRootKey& root) {
  auto pk = account_public_key(root);
  if (!pk) return std::unexpected(pk.error());
  const auto set_id = recovery_set_id(pk->bytes());
  base::SecretArray<32> r;
  // Without random bytes no share may be made: with r all zero, each share would equal the root
  // key.
  if (auto res = base::random::fill(r.mutable_bytes()); !res)
    return std::unexpected(RecoveryError(RecoveryError::Random, res.error()));
  // Share x (1, 2, 3) holds f(x) = s + r·x for every byte.
  auto share = [&](uint8_t index) {
    base::SecretArray<32> y;
    const uint8_t x = static_cast<uint8_t>(index + 1);
    // Addition in this field is XOR. For a root byte 5 and a random byte 3, the shares hold 6, 3
    // and 0. All three must use the same r, or they would not lie on one line.
    for (size_t i = 0; i < 32; ++i) y.data()[i] = root.bytes()[i] ^ detail::gf_mul(x, r.data()[i]);
    return RecoveryShare(index, set_id, y.bytes());
  };
  return RecoverySet{{share(0), share(1), share(2)}};
}

std::expected<AccountRootKey, RecoveryError> recover(const RecoveryShare& a, const RecoveryShare& b) {
  // Equal indexes would make xa ^ xb zero, which has no inverse; gf_inv would return 0 and the
  // result would be all zeros.
  if (a.index() == b.index()) return std::unexpected(RecoveryError::same_share(a.letter()));
  if (std::memcmp(a.set_id().data(), b.set_id().data(), 8) != 0)
    return std::unexpected(RecoveryError::DifferentVaults);
  const uint8_t xa = static_cast<uint8_t>(a.index() + 1), xb = static_cast<uint8_t>(b.index() + 1);
  const uint8_t inv = detail::gf_inv(xa ^ xb);
  base::SecretArray<32> s;
  for (size_t i = 0; i < 32; ++i) {
    // Finds the line's value at x = 0, which is (xa·yb + xb·ya) / (xa + xb), as subtraction is XOR
    // too. With shares 1 and 2 holding 6 and 3, num is 3 ^ 12 = 15, and 15 divided by 3 gives the
    // root byte 5.
    const uint8_t num = detail::gf_mul(xa, b.value()[i]) ^ detail::gf_mul(xb, a.value()[i]);
    s.data()[i] = detail::gf_mul(num, inv);
  }
  auto root = AccountRootKey::from_bytes(s.bytes());
  auto pk = account_public_key(root);
  if (!pk) return std::unexpected(pk.error());
  const auto id = recovery_set_id(pk->bytes());
  // Any two values yield some key, so the id is derived again from the result. This catches an
  // altered value as well as shares from two splits of one root, whose ids match but whose r
  // differ. Comparing with a's id is enough, since b's was found equal above.
  if (std::memcmp(id.data(), a.set_id().data(), 8) != 0) return std::unexpected(RecoveryError::Mismatch);
  return root;
}

std::expected<GuardianBlob, RecoveryError> RecoveryShare::seal_with_pin(std::string_view pin) const {
  // The length is checked before the costly key derivation and counts characters, not bytes.
  if (count_scalar_values(pin) < kMinPinLength) return std::unexpected(RecoveryError::pin_too_short(kMinPinLength));
  auto form = to_bytes();
  auto box = PassphraseBox::seal_with(KdfParams::recovery_pin(), label_bytes(pin), form.bytes());
  if (!box) return std::unexpected(RecoveryError(RecoveryError::Seal, box.error()));
  return GuardianBlob(std::move(*box));
}

std::string GuardianBlob::to_text() const { return "DCC-" + base32_encode(box_.to_bytes()); }

std::expected<GuardianBlob, RecoveryError> GuardianBlob::from_text(std::string_view text) {
  text = detail::trim_unicode_space(text);
  // The size test guards the three indexed reads. The letters are accepted in either case.
  if (text.size() < 3 || (text[0] != 'D' && text[0] != 'd') || (text[1] != 'C' && text[1] != 'c') ||
      (text[2] != 'C' && text[2] != 'c'))
    return std::unexpected(RecoveryError::Damaged);
  // Only the three letters are cut off, so the hyphen written by to_text is still in the text
  // handed to base32_decode.
  auto bytes = base32_decode(text.substr(3));
  if (!bytes) return std::unexpected(RecoveryError::Damaged);
  auto box = PassphraseBox::from_bytes(bytes->bytes());
  if (!box || box->params != KdfParams::recovery_pin()) return std::unexpected(RecoveryError::Damaged);
  return GuardianBlob(std::move(*box));
}

std::expected<RecoveryShare, RecoveryError> GuardianBlob::open(std::string_view pin) const {
  // Only the recovery costs are ever derived, whatever the box claims.
  if (box_.params != KdfParams::recovery_pin()) return std::unexpected(RecoveryError::Damaged);
  auto plain = box_.open(label_bytes(pin));
  if (!plain) {
    // Only this error becomes WrongPin; every other failure to open the box is reported as
    // Damaged.
    if (plain.error() == KeyfileError::WrongPassphrase) return std::unexpected(RecoveryError::WrongPin);
    return std::unexpected(RecoveryError::Damaged);
  }
  // The decrypted bytes still go through the length, format and number checks.
  return RecoveryShare::from_bytes(plain->bytes());
}

}  // namespace dovecask::core
