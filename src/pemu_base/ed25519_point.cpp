// Ed25519 point decoding (one square-root test) and strict verification on libsodium's primitives.
#include "pemu_base/ed25519_point.hpp"

#include <sodium.h>

#include <array>

#include "base/crypto/sodium.hpp"
#include "pemu_base/field25519.hpp"

namespace pemu_base::ed25519 {
namespace {

// p = 2^255 - 19 and the group order l, little-endian.
constexpr std::array<uint8_t, 32> kP = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::array<uint8_t, 32> kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
constexpr std::array<uint8_t, 32> kIdentity = {1};

// a < b for little-endian 32-byte integers (a's top bit masked as given).
bool less_le(std::span<const uint8_t, 32> a, const std::array<uint8_t, 32>& b, uint8_t top_mask) {
  for (int i = 31; i >= 0; --i) {
    const uint8_t x = i == 31 ? (a[i] & top_mask) : a[i];
    if (x != b[i]) return x < b[i];
  }
  return false;
}

// x = 0 only for y = 1 and y = p - 1 (y^2 = 1); there the sign bit must be clear.
bool x_zero_with_sign(std::span<const uint8_t, 32> b) {
  if (!(b[31] & 0x80)) return false;
  bool y_is_one = b[0] == 1, y_is_p_minus_1 = b[0] == 0xec;
  for (int i = 1; i < 31; ++i) {
    y_is_one &= b[i] == 0;
    y_is_p_minus_1 &= b[i] == 0xff;
  }
  y_is_one &= (b[31] & 0x7f) == 0;
  y_is_p_minus_1 &= (b[31] & 0x7f) == 0x7f;
  return y_is_one || y_is_p_minus_1;
}

}  // namespace

bool decodes_to_point(std::span<const uint8_t, 32> b) {
  if (!less_le(b, kP, 0x7f)) return false;  // y >= p
  if (x_zero_with_sign(b)) return false;
  // x^2 = u / v with u = y^2 - 1, v = d y^2 + 1 (never 0) has a root exactly when the candidate
  // x = u v^3 (u v^7)^((p - 5) / 8) satisfies v x^2 = u or v x^2 = -u.
  using namespace field;
  const Fe d{{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
  const Fe one{{1, 0, 0, 0, 0}};
  const Fe y = from_bytes(b);
  const Fe y2 = sq(y);
  const Fe u = sub(y2, one);
  const Fe v = add(mul(d, y2), one);
  const Fe v3 = mul(sq(v), v);
  const Fe v7 = mul(sq(v3), v);
  const Fe x = mul(mul(u, v3), pow22523(mul(u, v7)));
  const Fe vx2 = mul(v, sq(x));
  return is_zero(sub(vx2, u)) || is_zero(add(vx2, u));
}

bool decodes_to_point_by_library(std::span<const uint8_t, 32> b) {
  (void)base::crypto::ensure_sodium();  // draws no random bytes: correct either way
  if (!less_le(b, kP, 0x7f) || x_zero_with_sign(b)) return false;
  // libsodium's addition decodes both operands and fails exactly when x^2 has no root; adding the identity adds
  // no check of its own (no subgroup or small-order test).
  std::array<uint8_t, 32> sum;
  return crypto_core_ed25519_add(sum.data(), b.data(), kIdentity.data()) == 0;
}

bool scalar_is_canonical(std::span<const uint8_t, 32> s) { return less_le(s, kL, 0xff); }

bool verify(std::span<const uint8_t, 32> key, std::span<const uint8_t> message, std::span<const uint8_t, 64> sig) {
  (void)base::crypto::ensure_sodium();  // draws no random bytes: correct either way
  if (!scalar_is_canonical(sig.subspan<32, 32>())) return false;
  // libsodium's detached verification (built without its compatibility mode) refuses s >= l, R and A of small
  // order (by their y, which also covers non-canonical encodings), a non-canonical A, and then compares the
  // encoding of [s]B - [k]A with R byte for byte; an R that does not decode can never equal an encoded point.
  // It makes no subgroup check, so mixed-order keys verify: these are exactly the five checks wanted here.
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace pemu_base::ed25519
