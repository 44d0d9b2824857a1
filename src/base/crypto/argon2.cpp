// Argon2id version 0x13: libsodium's vectorised implementation for one lane, libargon2 for several.
//
// libsodium fixes the lanes at 1 and the salt at 16 bytes; within those bounds it computes the same function
// about twice as fast as libargon2's portable code (both are checked against the argon2 tool). Neither leaves
// the block memory behind: libargon2 wipes it before freeing, libsodium unmaps it.
#include "base/crypto/argon2.hpp"

#include <argon2.h>
#include <errno.h>
#include <sodium.h>

#include "base/crypto/sodium.hpp"
#include "base/secret.hpp"

namespace base::crypto {

std::string_view describe(Argon2ErrorKind kind) {
  switch (kind) {
    case Argon2ErrorKind::InvalidParams: return "invalid Argon2 parameters";
    case Argon2ErrorKind::SaltTooShort: return "Argon2 salt too short";
    case Argon2ErrorKind::OutOfMemory: return "Argon2 could not reserve its memory";
    case Argon2ErrorKind::Failed: return "Argon2 derivation failed";
  }
  return "Argon2 derivation failed";
}

bool argon2_params_valid(const Argon2Params& p) {
  return p.p_cost >= 1 && p.p_cost <= kArgon2MaxLanes && p.t_cost >= 1 &&
         uint64_t{p.m_cost_kib} >= 8 * uint64_t{p.p_cost} && p.m_cost_kib <= ARGON2_MAX_MEMORY;
}

std::expected<void, Argon2Error> argon2id(const Argon2Params& params, std::span<const uint8_t> password,
                                          std::span<const uint8_t> salt,
                                          std::span<uint8_t, kArgon2OutputBytes> out) {
  secure_zero(out);
  if (!argon2_params_valid(params)) return std::unexpected(Argon2Error::InvalidParams);
  if (salt.size() < ARGON2_MIN_SALT_LENGTH || salt.size() > UINT32_MAX)
    return std::unexpected(Argon2Error::SaltTooShort);
  if (password.size() > UINT32_MAX) return std::unexpected(Argon2Error::InvalidParams);

  if (params.p_cost == 1 && salt.size() == crypto_pwhash_SALTBYTES && password.size() <= crypto_pwhash_PASSWD_MAX) {
    (void)ensure_sodium();  // selects the fastest code; the derivation is correct either way
    errno = 0;
    if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(password.data()), password.size(),
                      salt.data(), params.t_cost, size_t{params.m_cost_kib} * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) == 0)
      return {};
    const int err = errno;
    secure_zero(out);
    if (err == ENOMEM) return std::unexpected(Argon2Error::OutOfMemory);
    return std::unexpected(Argon2Error::Failed);
  }

  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // libargon2 reads but never writes the password and salt unless asked to clear them.
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = params.t_cost;
  ctx.m_cost = params.m_cost_kib;
  ctx.lanes = params.p_cost;
  ctx.threads = params.p_cost;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  // libargon2 wipes its block memory before freeing it.
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return {};
  secure_zero(out);
  switch (rc) {
    case ARGON2_MEMORY_ALLOCATION_ERROR: return std::unexpected(Argon2Error::OutOfMemory);
    case ARGON2_SALT_TOO_SHORT: return std::unexpected(Argon2Error::SaltTooShort);
    case ARGON2_MEMORY_TOO_LITTLE:
    case ARGON2_MEMORY_TOO_MUCH:
    case ARGON2_TIME_TOO_SMALL:
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_THREADS_TOO_FEW:
    case ARGON2_THREADS_TOO_MANY: return std::unexpected(Argon2Error::InvalidParams);
    default: return std::unexpected(Argon2Error(Argon2Error::Failed, AnyError(argon2_error_message(rc))));
  }
}

}  // namespace base::crypto
