// Crafted Ed25519 signatures that a lax verifier accepts and a strict one must refuse (tests only).
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace base::testing {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes64 = std::array<uint8_t, 64>;

// Honest public keys of `n` seeds: seed byte 0 counts from 0, byte 1 is `tag`, the rest zero.
inline std::vector<Bytes32> honest_public_keys(std::size_t n, uint8_t tag) {
  std::vector<Bytes32> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    Bytes32 seed{};
    seed[0] = static_cast<uint8_t>(i);
    seed[1] = tag;
    Bytes64 secret;
    crypto_sign_seed_keypair(keys[i].data(), secret.data(), seed.data());
    sodium_memzero(secret.data(), secret.size());
  }
  return keys;
}

// The identity point (0, 1): small order (1).
inline constexpr Bytes32 kIdentityPoint = {1};
// (0, -1): order 2.
inline Bytes32 order2_point() {
  Bytes32 p;
  p.fill(0xff);
  p[0] = 0xec;
  p[31] = 0x7f;
  return p;
}
// y = 0: order 4.
inline constexpr Bytes32 kOrder4Point = {};
// y = p + 3, the non-canonical encoding of the point with y = 3.
inline Bytes32 non_canonical_point() {
  Bytes32 p = order2_point();  // p - 1, little-endian ec ff .. ff 7f
  p[0] = 0xf0;                 // p + 3
  return p;
}
// The identity with the sign bit set: a non-canonical encoding of a small-order point.
inline Bytes32 identity_with_sign_bit() {
  Bytes32 p = kIdentityPoint;
  p[31] |= 0x80;
  return p;
}

// The group order L, little-endian.
inline constexpr Bytes32 kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// S + L: the same value mod L, so a verifier that reduces S without checking it accepts the signature.
inline Bytes64 with_non_canonical_s(std::span<const uint8_t, 64> sig) {
  Bytes64 out;
  std::memcpy(out.data(), sig.data(), 64);
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    carry += out[32 + i] + kGroupOrder[i];
    out[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  return out;
}

// k = SHA-512(R || A || M) mod L.
inline Bytes32 challenge(const Bytes32& r, const Bytes32& a, std::span<const uint8_t> message) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), 32);
  crypto_hash_sha512_update(&st, a.data(), 32);
  crypto_hash_sha512_update(&st, message.data(), message.size());
  std::array<uint8_t, 64> h;
  crypto_hash_sha512_final(&st, h.data());
  Bytes32 k;
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  return k;
}

// A signature with the identity as R and S = k * a for the key made from `seed`: [S]B = R + [k]A holds exactly,
// but R is of small order.
inline Bytes64 small_order_r_signature(std::span<const uint8_t, 32> seed, std::span<const uint8_t> message) {
  Bytes32 pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::array<uint8_t, 64> h;
  crypto_hash_sha512(h.data(), seed.data(), 32);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::array<uint8_t, 64> wide{};
  std::memcpy(wide.data(), h.data(), 32);
  Bytes32 a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  Bytes32 k = challenge(kIdentityPoint, pk, message);
  Bytes32 s;
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
  Bytes64 sig{};
  std::memcpy(sig.data(), kIdentityPoint.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  sodium_memzero(sk.data(), sk.size());
  sodium_memzero(h.data(), h.size());
  return sig;
}

// A point of order 8 (a generator of the torsion subgroup).
inline constexpr Bytes32 kOrder8Point = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                         0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                         0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};

// A key with a torsion component and a signature that satisfies the cofactorless equation under it.
struct MixedOrderForgery {
  Bytes32 key;  // A + T for the key A made from the seed and T of order 8
  Bytes64 signature;
};

// With A' = A + T, [S]B = R + [k]A' holds when k is a multiple of 8 (then [k]T is the identity): draw nonces
// until the challenge is one, and sign with S = r + k a.
inline MixedOrderForgery mixed_order_signature(std::span<const uint8_t, 32> seed, std::span<const uint8_t> message) {
  Bytes32 pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::array<uint8_t, 64> h;
  crypto_hash_sha512(h.data(), seed.data(), 32);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::array<uint8_t, 64> wide{};
  std::memcpy(wide.data(), h.data(), 32);
  Bytes32 a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  MixedOrderForgery out{};
  crypto_core_ed25519_add(out.key.data(), pk.data(), kOrder8Point.data());
  for (uint8_t counter = 0;; ++counter) {
    std::array<uint8_t, 33> nonce_input{};
    std::memcpy(nonce_input.data(), seed.data(), 32);
    nonce_input[32] = counter;
    std::array<uint8_t, 64> nonce_hash;
    crypto_hash_sha512(nonce_hash.data(), nonce_input.data(), nonce_input.size());
    Bytes32 r, big_r;
    crypto_core_ed25519_scalar_reduce(r.data(), nonce_hash.data());
    if (crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data()) != 0) continue;
    const Bytes32 k = challenge(big_r, out.key, message);
    if ((k[0] & 7) != 0) continue;
    Bytes32 ka, s;
    crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ka.data());
    std::memcpy(out.signature.data(), big_r.data(), 32);
    std::memcpy(out.signature.data() + 32, s.data(), 32);
    break;
  }
  sodium_memzero(sk.data(), sk.size());
  sodium_memzero(h.data(), h.size());
  return out;
}

// R = identity, S = 0: satisfies [S]B = R + [k]A for the identity as public key (and any message).
inline Bytes64 trivial_signature() {
  Bytes64 sig{};
  sig[0] = 1;
  return sig;
}

}  // namespace base::testing
