// Fixed-width integers to and from little- and big-endian bytes; the one place byte order is spelled out.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace base::endian {

namespace detail {
template <std::unsigned_integral T>
constexpr T byteswap_if(T v, std::endian wanted) {
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    return std::endian::native == wanted ? v : std::byteswap(v);
  }
}
}  // namespace detail

// Reads a T stored little-endian at p (no alignment needed). requires: p points at sizeof(T) readable bytes.
template <std::unsigned_integral T>
inline T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return detail::byteswap_if(v, std::endian::little);
}

template <std::unsigned_integral T>
inline T load_be(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return detail::byteswap_if(v, std::endian::big);
}

// Writes v little-endian at p. requires: p points at sizeof(T) writable bytes.
template <std::unsigned_integral T>
inline void store_le(std::uint8_t* p, T v) {
  v = detail::byteswap_if(v, std::endian::little);
  std::memcpy(p, &v, sizeof v);
}

template <std::unsigned_integral T>
inline void store_be(std::uint8_t* p, T v) {
  v = detail::byteswap_if(v, std::endian::big);
  std::memcpy(p, &v, sizeof v);
}

// Span forms whose extent carries the width: load_le(bytes.subspan<8, 8>()) gives a uint64_t.
template <std::size_t N>
using uint_for = std::conditional_t<N == 1, std::uint8_t,
                 std::conditional_t<N == 2, std::uint16_t,
                 std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

template <std::size_t N>
  requires(N == 1 || N == 2 || N == 4 || N == 8)
inline uint_for<N> load_le(std::span<const std::uint8_t, N> b) {
  return load_le<uint_for<N>>(b.data());
}

template <std::size_t N>
  requires(N == 1 || N == 2 || N == 4 || N == 8)
inline uint_for<N> load_be(std::span<const std::uint8_t, N> b) {
  return load_be<uint_for<N>>(b.data());
}

// Value-returning forms for building fixed records: to_le<uint32_t>(v) is the four bytes of v.
template <std::unsigned_integral T>
inline std::array<std::uint8_t, sizeof(T)> to_le(T v) {
  std::array<std::uint8_t, sizeof(T)> out;
  store_le(out.data(), v);
  return out;
}

template <std::unsigned_integral T>
inline std::array<std::uint8_t, sizeof(T)> to_be(T v) {
  std::array<std::uint8_t, sizeof(T)> out;
  store_be(out.data(), v);
  return out;
}

}  // namespace base::endian
