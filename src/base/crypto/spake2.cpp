// SPAKE2 over edwards25519 on libsodium's group operations.
#include "base/crypto/spake2.hpp"

#include <sodium.h>

#include <cstring>

#include "base/crypto/hash.hpp"
#include "base/crypto/sodium.hpp"
#include "base/random.hpp"

namespace base::crypto::spake2 {
namespace {

// Runs a password-authenticated key exchange in two steps. Exchange::start turns the password and
// a fresh scalar into a side byte plus a blinded group element; Exchange::finish joins the peer's
// message to that state and yields a shared key and two confirmation tags. Both sides hash one
// transcript in which A's fields precede B's whoever computes it, so equal inputs give equal keys.
// A wrong password or identity is no error in finish: it shows when Keys::verify_confirmation
// compares the tags.
constexpr std::array<uint8_t, kPointBytes> kM = {
    0xd0, 0x48, 0x03, 0x2c, 0x6e, 0xa0, 0xb6, 0xd6, 0x97, 0xdd, 0xc2, 0xe8, 0x6b, 0xda, 0x85, 0xa3,
    0x3a, 0xda, 0xc9, 0x20, 0xf1, 0xbf, 0x18, 0xe1, 0xb0, 0xc6, 0xd1, 0x66, 0xa5, 0xce, 0xcd, 0xaf};
constexpr std::array<uint8_t, kPointBytes> kN = {
    0xd3, 0xbf, 0xb5, 0x18, 0xf4, 0x4f, 0x34, 0x30, 0xf2, 0x9d, 0x0c, 0x92, 0xaf, 0x50, 0x38, 0x65,
    0xa1, 0xed, 0x32, 0x81, 0xdc, 0x69, 0xb3, 0x5d, 0xd8, 0x68, 0xba, 0x85, 0xf8, 0x86, 0xc4, 0xab};

constexpr std::string_view kPasswordLabel = "SPAKE2-edwards25519 password";
constexpr std::string_view kConfirmationLabel = "ConfirmationKeys";

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Side other(Side s) { return s == Side::A ? Side::B : Side::A; }

// w = SHA-512(label || password) mod L.
SecretArray<32> password_scalar(std::span<const uint8_t> password) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, as_bytes(kPasswordLabel).data(), kPasswordLabel.size());
  crypto_hash_sha512_update(&st, password.data(), password.size());
  SecretArray<64> wide;
  crypto_hash_sha512_final(&st, wide.data());
  // The hash state has absorbed the password, so it is wiped like the secret arrays around it.
  sodium_memzero(&st, sizeof st);
  SecretArray<32> w;
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  return w;
}

// A uniform non-zero scalar from 64 bytes of the random source.
std::expected<SecretArray<32>, Spake2Error> random_scalar() {
  SecretArray<64> wide;
  SecretArray<32> s;
  // Reducing 64 bytes instead of 32 keeps the bias modulo L negligible. A zero scalar is drawn
  // again, because x·G would then be the identity and the message would be the bare password
  // blinding.
  do {
    if (auto r = random::fill(wide.mutable_bytes()); !r)
      return std::unexpected(Spake2Error(Spake2Error::Random, r.error()));
    crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  } while (sodium_is_zero(s.data(), s.size()));
  return s;
}

// Writes the length of part as 8 little-endian bytes, then part itself, and moves at past both: 3
// bytes of input advance it by 11. The prefix keeps field borders unambiguous, so "ab","c" and
// "a","bc" hash differently. Nothing here checks the room left; the caller sizes tt for all its
// fields.
void append_framed(SecretVec& tt, size_t& at, std::span<const uint8_t> part) {
  const uint64_t n = part.size();
  for (int i = 0; i < 8; ++i) tt.data()[at++] = static_cast<uint8_t>(n >> (8 * i));
  if (!part.empty()) std::memcpy(tt.data() + at, part.data(), part.size());
  at += part.size();
}

}  // namespace

std::string_view describe(Spake2ErrorKind kind) {
  switch (kind) {
    case Spake2ErrorKind::Random: return "random source failed";
    case Spake2ErrorKind::InvalidMessage: return "message has the wrong length";
    case Spake2ErrorKind::WrongSide: return "message comes from the wrong side";
    case Spake2ErrorKind::NotAPoint: return "message is not a valid group element";
    case Spake2ErrorKind::Degenerate: return "exchange produced a degenerate element";
    case Spake2ErrorKind::ConfirmationMismatch: return "key confirmation failed";
  }
  // Reached only by a value that is none of the cases above; without a default label the compiler
  // can warn about an unhandled kind.
  return "SPAKE2 failed";
}

std::span<const uint8_t, kPointBytes> point_m() { return kM; }
std::span<const uint8_t, kPointBytes> point_n() { return kN; }

// The side names who made the tag, so a caller passes its peer's side. The length is tested first
// because the constant-time comparison reads kConfirmationBytes from the tag.
std::expected<void, Spake2Error> Keys::verify_confirmation(Side side, std::span<const uint8_t> tag) const {
  if (tag.size() != kConfirmationBytes) return std::unexpected(Spake2Error::ConfirmationMismatch);
  if (sodium_memcmp(confirmation(side).data(), tag.data(), kConfirmationBytes) != 0)
    return std::unexpected(Spake2Error::ConfirmationMismatch);
  return {};
}

std::expected<Exchange, Spake2Error> Exchange::start(Side side, std::span<const uint8_t> password,
                                                     std::span<const uint8_t> id_a, std::span<const uint8_t> id_b) {
  if (auto r = ensure_sodium(); !r) return std::unexpected(Spake2Error(Spake2Error::Random, r.error()));
  Exchange ex;
  ex.side_ = side;
  ex.id_a_.assign(id_a.begin(), id_a.end());
  ex.id_b_.assign(id_b.begin(), id_b.end());
  auto x = random_scalar();
  if (!x) return std::unexpected(x.error());
  ex.scalar_ = *x;
  ex.password_ = password_scalar(password);

  // element = x·G + w·(M for A, N for B). Either summand with the element would allow guessing the password
  // offline, so both are secret.
  SecretArray<kPointBytes> xg, blind;
  // The noclamp forms use the scalars as they are; clamping would change w, and the peer's
  // subtraction of w times the same point would no longer cancel the blinding. The element lands
  // behind the side byte, at message_[1].
  if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), ex.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), ex.password_.data(),
                                        (side == Side::A ? kM : kN).data()) != 0 ||
      crypto_core_ed25519_add(ex.message_.data() + 1, xg.data(), blind.data()) != 0)
    return std::unexpected(Spake2Error::Degenerate);
  ex.message_[0] = static_cast<uint8_t>(side);
  return ex;
}

std::expected<Keys, Spake2Error> Exchange::finish(std::span<const uint8_t> peer_message,
                                                  std::span<const uint8_t> aad) && {
  // The state is single-use: whatever happens below, the secret scalars are gone afterwards.
  struct Wipe {
    Exchange& ex;
    ~Wipe() {
      secure_zero(ex.scalar_.mutable_bytes());
      secure_zero(ex.password_.mutable_bytes());
    }
  } wipe{*this};

  // The length comes first, since reading byte 0 and taking the fixed-size subspan rely on it.
  if (peer_message.size() != kMessageBytes) return std::unexpected(Spake2Error::InvalidMessage);
  if (peer_message[0] != static_cast<uint8_t>(other(side_))) return std::unexpected(Spake2Error::WrongSide);
  const auto peer = peer_message.subspan<1, kPointBytes>();
  const auto own = std::span<const uint8_t, kPointBytes>(message_.data() + 1, kPointBytes);
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return std::unexpected(Spake2Error::NotAPoint);
  // Catches our own element sent back with its side byte changed, which passes both the side check
  // and the point check.
  if (sodium_memcmp(peer.data(), own.data(), kPointBytes) == 0) return std::unexpected(Spake2Error::WrongSide);

  // K = 8x·(peer − w·(N for A, M for B))
  SecretArray<kPointBytes> blind, unblinded;
  SecretArray<32> eight_x;
  SecretArray<kPointBytes> k;
  const uint8_t eight[32] = {8};
  // The factor 8 is the curve's cofactor. It is folded into the scalar modulo L, which is sound
  // because the peer's point was checked to lie in the prime-order subgroup.
  crypto_core_ed25519_scalar_mul(eight_x.data(), scalar_.data(), eight);
  // With equal passwords side A receives y·G + w·N, subtracts w·N and gets 8xy·G, as does B from
  // its end. With different passwords a remainder stays in the point and k simply differs.
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), password_.data(), (side_ == Side::A ? kN : kM).data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), peer.data(), blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), eight_x.data(), unblinded.data()) != 0)
    return std::unexpected(Spake2Error::Degenerate);

  const auto p_a = side_ == Side::A ? own : peer;
  const auto p_b = side_ == Side::A ? peer : own;
  // Six length prefixes, the two identities, and four 32-byte fields: both elements, k and w. Two
  // 32-byte identities give 48 + 64 + 128 = 240 bytes.
  SecretVec tt(6 * 8 + id_a_.size() + id_b_.size() + 4 * 32);
  size_t at = 0;
  append_framed(tt, at, id_a_);
  append_framed(tt, at, id_b_);
  append_framed(tt, at, p_a);
  append_framed(tt, at, p_b);
  append_framed(tt, at, k.bytes());
  append_framed(tt, at, password_.bytes());

  SecretArray<64> digest;
  crypto_hash_sha512(digest.data(), tt.data(), tt.size());
  Keys keys;
  std::memcpy(keys.shared_key_.data(), digest.data(), kSharedKeyBytes);

  // The aad enters here and not in the transcript, so differing aad changes the tags but leaves
  // the shared key equal.
  SecretVec info(kConfirmationLabel.size() + aad.size());
  std::memcpy(info.data(), kConfirmationLabel.data(), kConfirmationLabel.size());
  if (!aad.empty()) std::memcpy(info.data() + kConfirmationLabel.size(), aad.data(), aad.size());
  SecretArray<64> kc;
  if (!hkdf({}, digest.bytes().subspan<32, 32>(), info.bytes(), kc.mutable_bytes()))
    return std::unexpected(Spake2Error::Degenerate);

  auto mac = [&](std::span<const uint8_t> key, SecretArray<kConfirmationBytes>& out) {
    auto d = hmac_sha256(key, tt.bytes());
    std::memcpy(out.data(), d.data(), d.size());
    secure_zero(d);
  };
  // A's tag uses the first half of kc and B's the second, over the same transcript, so one side's
  // tag cannot pass as the other's.
  mac(kc.bytes().first<32>(), keys.confirm_a_);
  mac(kc.bytes().last<32>(), keys.confirm_b_);
  return keys;
}

}  // namespace base::crypto::spake2
