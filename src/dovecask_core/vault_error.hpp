// The vault file storage's error: kept apart from the storage itself so that code which only passes the error on
// (the node's error, the shell's sentences) names it without the blob store.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "dovecask_core/crypto.hpp"
#include "dovecask_core/keys.hpp"

namespace dovecask::core {

enum class VaultErrorKind { Crypto, Key, Random, Io, Store, Mismatch };
std::string_view describe(VaultErrorKind kind);

// One failure of the vault's file storage. Crypto and Key carry the error's own message; Random, Io and Store
// their prefix and the source's text; Mismatch "stored data does not match the file record (<what>)".
struct VaultError : base::Error<VaultErrorKind> {
  using Error::Error;
  using enum VaultErrorKind;

  static VaultError crypto(const CryptoError& e) { return VaultError(Crypto, std::string(e.message()), base::AnyError(e)); }
  static VaultError key(const KeyError& e) { return VaultError(Key, std::string(e.message()), base::AnyError(e)); }
  static VaultError random(std::string_view source);
  static VaultError io(std::string_view text) { return VaultError(Io, "i/o error: " + std::string(text)); }
  static VaultError store(std::string_view text) { return VaultError(Store, "blob store error: " + std::string(text)); }
  static VaultError mismatch(std::string_view what) {
    return VaultError(Mismatch, "stored data does not match the file record (" + std::string(what) + ")");
  }
};

// Any blob-store error with a text, as a Store error; the error itself is dropped.
template <class E>
VaultError store_err(const E& e) {
  if constexpr (requires { e.to_string(); }) return VaultError::store(e.to_string());
  else return VaultError::store(e.message());
}

}  // namespace dovecask::core
