// Argon2id (version 0x13) key derivation with caller-given costs, over libargon2.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "base/error.hpp"

namespace base::crypto {

inline constexpr size_t kArgon2OutputBytes = 32;
inline constexpr uint32_t kArgon2MaxLanes = 8;

// Costs of one derivation: memory in KiB, passes over the memory, and lanes (each lane runs on its own thread).
struct Argon2Params {
  uint32_t m_cost_kib = 0;
  uint32_t t_cost = 0;
  uint32_t p_cost = 0;
};

enum class Argon2ErrorKind { InvalidParams, SaltTooShort, OutOfMemory, Failed };
std::string_view describe(Argon2ErrorKind kind);
struct Argon2Error : Error<Argon2ErrorKind> {
  using Error::Error;
  using enum Argon2ErrorKind;
};

// Whether the costs are ones this function accepts: 1 <= lanes <= 8, passes >= 1, memory >= 8 KiB per lane.
// Callers that take costs from stored data apply their own, tighter bounds before calling.
bool argon2_params_valid(const Argon2Params& params);

// Derives 32 bytes from the password and salt (at least 8 bytes), with no secret value and no associated data.
// On failure out is all zeros. Blocks the calling thread and holds m_cost_kib KiB for the whole derivation.
std::expected<void, Argon2Error> argon2id(const Argon2Params& params, std::span<const uint8_t> password,
                                          std::span<const uint8_t> salt,
                                          std::span<uint8_t, kArgon2OutputBytes> out);

}  // namespace base::crypto
