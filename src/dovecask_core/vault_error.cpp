// The vault file storage's error messages.
#include "dovecask_core/vault_error.hpp"

namespace dovecask::core {

// The kind's text alone, without a source. The switch has no default, so a compiler can warn about
// an unhandled kind; the last return serves values outside the enumerators.
std::string_view describe(VaultErrorKind kind) {
  switch (kind) {
    case VaultErrorKind::Crypto: return "crypto error";
    case VaultErrorKind::Key: return "key error";
    case VaultErrorKind::Random: return "system random number generator unavailable";
    case VaultErrorKind::Io: return "i/o error";
    case VaultErrorKind::Store: return "blob store error";
    case VaultErrorKind::Mismatch: return "stored data does not match the file record";
  }
  return "vault error";
}

// Repeats describe's Random text as its prefix, so change both together.
VaultError VaultError::random(std::string_view source) {
  return VaultError(Random, "system random number generator unavailable: " + std::string(source));
}

}  // namespace dovecask::core
