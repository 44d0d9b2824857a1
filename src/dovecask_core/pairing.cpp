// The pairing code, the password-authenticated exchange and the session's confirmation and request tags.
#include "dovecask_core/pairing.hpp"

#include <sodium.h>

#include <string>

#include "base/random.hpp"

namespace dovecask::core {
namespace {

// Turns a six-digit code into keys shared by two devices, and those into tags that show whether
// the keys agree. The digits go into SPAKE2 with both device identities in Pake::start, and
// Pake::finish hands the first 32 bytes of the shared key to SessionKeys::derive. A wrong code
// raises no error on that path: the sides simply hold different keys, and it shows when a
// confirmation or request tag is verified. Callers must therefore not rely on the keys before such
// a check has passed.
constexpr uint32_t kRejectFrom = 4'294'000'000;  // 4,294 × 1,000,000: the largest multiple below 2^32
constexpr std::string_view kConfirmMessage = "confirm";

// The length test has to come first, because sodium_memcmp reads 32 bytes from both buffers and
// would run past the end of a shorter tag.
bool tags_equal(std::span<const uint8_t> tag, const SessionKeys::Tag& expected) {
  // All 32 bytes are compared without an early exit; any other length is a mismatch.
  return tag.size() == SessionKeys::kTagBytes && sodium_memcmp(tag.data(), expected.data(), expected.size()) == 0;
}

}  // namespace

std::string_view describe(PairingErrorKind kind) {
  switch (kind) {
    case PairingErrorKind::Random: return "system random number generator unavailable";
    case PairingErrorKind::Key: return "";  // transparent: the KeyError's own message
    case PairingErrorKind::BadCode: return "a pairing code is 6 digits";
    case PairingErrorKind::InvalidMessage: return "invalid pairing message";
    case PairingErrorKind::CodeMismatch: return "the pairing code did not match";
  }
  return "pairing error";
}

PairingError PairingError::bad_code(size_t length) {
  PairingError e(BadCode, "a pairing code is " + std::to_string(length) + " digits");
  e.code_length = length;
  return e;
}

std::optional<PairingCode> PairingCode::from_draw(uint32_t n) {
  // Without this cut the top 967,296 draws would give the codes 000000 to 967295 one extra chance
  // each.
  if (n >= kRejectFrom) return std::nullopt;
  uint32_t v = n % 1'000'000;
  PairingCode code;
  // Fills from the last digit back, so unused leading places become '0': 2748 writes 8, 4, 7, 2,
  // 0, 0 and reads 002748.
  for (size_t i = kPairingCodeDigits; i-- > 0; v /= 10) code.digits_[i] = static_cast<char>('0' + v % 10);
  return code;
}

std::expected<PairingCode, PairingError> PairingCode::generate() {
  // About one draw in 4,440 is rejected and repeated; a failing random source ends the loop at
  // once.
  for (;;) {
    auto b = random::array<4>();
    if (!b) return std::unexpected(PairingError(PairingError::Random, b.error()));
    const uint32_t n = (uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) | (*b)[3];
    if (auto code = from_draw(n)) return *code;
  }
}

std::expected<PairingCode, PairingError> PairingCode::parse(std::string_view text) {
  PairingCode code;
  size_t n = 0;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    // A seventh digit is refused here, before the next line could write past the array.
    if (c < '0' || c > '9' || n == kPairingCodeDigits) return std::unexpected(PairingError::bad_code(kPairingCodeDigits));
    code.digits_[n++] = c;
  }
  // Catches too few digits, including empty text and text made only of separators.
  if (n != kPairingCodeDigits) return std::unexpected(PairingError::bad_code(kPairingCodeDigits));
  return code;
}

std::expected<SessionKeys, PairingError> SessionKeys::derive(std::span<const uint8_t, 32> shared) {
  const auto k = SecretBytes::from_bytes(shared);
  auto a = k.derive(kLabelConfirmNewDevice);
  auto b = k.derive(kLabelConfirmExistingDevice);
  auto c = k.derive(kLabelRequestMac);
  auto d = k.derive(kLabelPairContext);
  for (const auto* r : {&a, &b, &c, &d})
    if (!*r) return std::unexpected(PairingError(PairingError::Key, r->error()));
  // The order must match the private constructor: all four are SecretBytes, so the compiler would
  // not notice a swap.
  return SessionKeys(std::move(*a), std::move(*b), std::move(*c), std::move(*d));
}

SessionKeys::Tag SessionKeys::confirmation(ConfirmSide side) const {
  const auto& key = side == ConfirmSide::NewDevice ? confirm_new_device_ : confirm_existing_device_;
  // Both sides authenticate the same word, so the key alone tells one side's tag from the other's.
  return mac(key.bytes(), label_bytes(kConfirmMessage))->finish();
}

std::expected<void, PairingError> SessionKeys::verify_confirmation(ConfirmSide side,
                                                                   std::span<const uint8_t> tag) const {
  if (!tags_equal(tag, confirmation(side))) return std::unexpected(PairingError::CodeMismatch);
  return {};
}

std::expected<SessionKeys::Tag, PairingError> SessionKeys::request_tag(const PairingRequest& request) const {
  return mac(request_mac_.bytes(), request.to_bytes())->finish();
}

std::expected<void, PairingError> SessionKeys::verify_request(const PairingRequest& request,
                                                              std::span<const uint8_t> tag) const {
  auto expected = request_tag(request);
  if (!expected) return std::unexpected(expected.error());
  if (!tags_equal(tag, *expected)) return std::unexpected(PairingError::CodeMismatch);
  return {};
}

std::expected<Pake, PairingError> Pake::start(const PairingCode& code, bool side_b, std::span<const uint8_t, 32> id_a,
                                              std::span<const uint8_t, 32> id_b) {
  uint8_t probe = 0;
  // The byte is drawn only to find a failing random source before the exchange starts; its value
  // is not used.
  if (auto r = random::fill({&probe, 1}); !r) return std::unexpected(PairingError(PairingError::Random, r.error()));
  const auto side = side_b ? base::crypto::spake2::Side::B : base::crypto::spake2::Side::A;
  auto ex = base::crypto::spake2::Exchange::start(side, label_bytes(code.as_str()), id_a, id_b);
  if (!ex) {
    if (ex.error() == base::crypto::spake2::Spake2Error::Random)
      return std::unexpected(PairingError(PairingError::Random, ex.error()));
    return std::unexpected(PairingError::InvalidMessage);
  }
  return Pake(std::move(*ex));
}

std::expected<SessionKeys, PairingError> Pake::finish(Pake pake, std::span<const uint8_t> peer_message) {
  // The exchange wipes its scalars whatever the outcome; its keys are wiped when `keys` is released.
  auto keys = std::move(pake.exchange_).finish(peer_message);
  if (!keys) return std::unexpected(PairingError::InvalidMessage);
  // Backs first<32>() below, which needs at least that many bytes; anything beyond them is left
  // unused.
  static_assert(base::crypto::spake2::kSharedKeyBytes >= 32);
  return SessionKeys::derive(keys->shared_key().first<32>());
}

// Returns the state unfinished on the heap, so a caller can feed further data before calling
// finish().
std::unique_ptr<base::crypto::HmacSha256> mac(std::span<const uint8_t, 32> key, std::span<const uint8_t> data) {
  auto state = std::make_unique<base::crypto::HmacSha256>(key);
  state->update(data);
  return state;
}

}  // namespace dovecask::core
