// Bytes from the operating system's random source for the vault's keys, nonces and identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "base/random.hpp"

namespace dovecask::core::random {

using RandomError = base::random::RandomError;

// Fills the buffer from the random source; a failure is a value, never a crash.
inline std::expected<void, RandomError> fill(std::span<uint8_t> out) { return base::random::fill(out); }

// N fresh random bytes.
template <size_t N>
std::expected<std::array<uint8_t, N>, RandomError> array() {
  return base::random::array<N>();
}

}  // namespace dovecask::core::random
