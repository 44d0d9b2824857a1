// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs: just what checking a point encoding needs.
// Variable time is fine here: it only ever sees public keys and signature points.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/endian.hpp"

namespace pemu_base::field {

// Limbs below about 2^52 between operations; mul and sq accept sums of two such values.
struct Fe {
  std::array<uint64_t, 5> v{};
};

inline constexpr uint64_t kMask = (uint64_t{1} << 51) - 1;

inline Fe from_bytes(std::span<const uint8_t, 32> s) {  // the top bit is ignored
  using base::endian::load_le;
  return Fe{{load_le<uint64_t>(s.data()) & kMask, (load_le<uint64_t>(s.data() + 6) >> 3) & kMask,
             (load_le<uint64_t>(s.data() + 12) >> 6) & kMask, (load_le<uint64_t>(s.data() + 19) >> 1) & kMask,
             (load_le<uint64_t>(s.data() + 24) >> 12) & kMask}};
}

inline Fe carry(Fe a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask;
  }
  a.v[0] += 19 * (a.v[4] >> 51);
  a.v[4] &= kMask;
  return a;
}

inline Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return carry(r);
}

// a - b computed as a + 4p - b, so no limb goes negative for b below 2^53.
inline Fe sub(const Fe& a, const Fe& b) {
  constexpr uint64_t k4p0 = 0x1FFFFFFFFFFFB4, k4pi = 0x1FFFFFFFFFFFFC;
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  return carry(r);
}

inline Fe mul(const Fe& a, const Fe& b) {
  using u128 = unsigned __int128;
  const uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  u128 t0 = u128(a.v[0]) * b.v[0] + u128(a.v[1]) * b4 + u128(a.v[2]) * b3 + u128(a.v[3]) * b2 + u128(a.v[4]) * b1;
  u128 t1 = u128(a.v[0]) * b.v[1] + u128(a.v[1]) * b.v[0] + u128(a.v[2]) * b4 + u128(a.v[3]) * b3 + u128(a.v[4]) * b2;
  u128 t2 = u128(a.v[0]) * b.v[2] + u128(a.v[1]) * b.v[1] + u128(a.v[2]) * b.v[0] + u128(a.v[3]) * b4 + u128(a.v[4]) * b3;
  u128 t3 = u128(a.v[0]) * b.v[3] + u128(a.v[1]) * b.v[2] + u128(a.v[2]) * b.v[1] + u128(a.v[3]) * b.v[0] + u128(a.v[4]) * b4;
  u128 t4 = u128(a.v[0]) * b.v[4] + u128(a.v[1]) * b.v[3] + u128(a.v[2]) * b.v[2] + u128(a.v[3]) * b.v[1] + u128(a.v[4]) * b.v[0];
  Fe r;
  t1 += uint64_t(t0 >> 51);
  r.v[0] = uint64_t(t0) & kMask;
  t2 += uint64_t(t1 >> 51);
  r.v[1] = uint64_t(t1) & kMask;
  t3 += uint64_t(t2 >> 51);
  r.v[2] = uint64_t(t2) & kMask;
  t4 += uint64_t(t3 >> 51);
  r.v[3] = uint64_t(t3) & kMask;
  r.v[0] += 19 * uint64_t(t4 >> 51);
  r.v[4] = uint64_t(t4) & kMask;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask;
  return r;
}

inline Fe sq(const Fe& a) { return mul(a, a); }
inline Fe sq_n(Fe a, int n) {
  while (n-- > 0) a = sq(a);
  return a;
}

// z^((p - 5) / 8) = z^(2^252 - 3).
inline Fe pow22523(const Fe& z) {
  const Fe z2 = sq(z);
  const Fe z9 = mul(sq_n(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe z_5_0 = mul(sq(z11), z9);                  // 2^5 - 1
  const Fe z_10_0 = mul(sq_n(z_5_0, 5), z_5_0);       // 2^10 - 1
  const Fe z_20_0 = mul(sq_n(z_10_0, 10), z_10_0);    // 2^20 - 1
  const Fe z_40_0 = mul(sq_n(z_20_0, 20), z_20_0);    // 2^40 - 1
  const Fe z_50_0 = mul(sq_n(z_40_0, 10), z_10_0);    // 2^50 - 1
  const Fe z_100_0 = mul(sq_n(z_50_0, 50), z_50_0);   // 2^100 - 1
  const Fe z_200_0 = mul(sq_n(z_100_0, 100), z_100_0);  // 2^200 - 1
  const Fe z_250_0 = mul(sq_n(z_200_0, 50), z_50_0);  // 2^250 - 1
  return mul(sq_n(z_250_0, 2), z);                    // 2^252 - 3
}

// Whether a is 0 modulo p.
inline bool is_zero(Fe a) {
  a = carry(carry(carry(a)));
  // Every limb is now below 2^51, so the value is below 2^255 and is 0 mod p only as 0 or p.
  const bool zero = (a.v[0] | a.v[1] | a.v[2] | a.v[3] | a.v[4]) == 0;
  const bool is_p = a.v[0] == kMask - 18 && a.v[1] == kMask && a.v[2] == kMask && a.v[3] == kMask && a.v[4] == kMask;
  return zero || is_p;
}

}  // namespace pemu_base::field
