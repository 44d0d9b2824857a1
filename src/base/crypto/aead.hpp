// ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305 (HChaCha20 subkey, then ChaCha20-Poly1305).
//
// The bulk cipher is OpenSSL's, which has the fastest ChaCha20 and Poly1305 code on x86-64; HChaCha20 comes from
// libsodium. The published test vectors of both constructions are the proof that this is the same cipher.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <expected>
#include <span>

#include "base/error.hpp"

namespace base::crypto {

inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadTagBytes = 16;
inline constexpr size_t kChaChaNonceBytes = 12;
inline constexpr size_t kXChaChaNonceBytes = 24;

enum class AeadErrorKind { Seal, Open, Length };
std::string_view describe(AeadErrorKind kind);
struct AeadError : Error<AeadErrorKind> {
  using Error::Error;
  using enum AeadErrorKind;
};

// One cipher context, reusable across messages under different keys; not shareable between threads.
class ChaCha20Poly1305 {
 public:
  ChaCha20Poly1305();
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // out must hold plaintext.size() + 16 bytes (ciphertext then tag); out may alias plaintext exactly.
  std::expected<void, AeadError> seal(std::span<const uint8_t, kAeadKeyBytes> key,
                                      std::span<const uint8_t, kChaChaNonceBytes> nonce,
                                      std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                      std::span<uint8_t> out);
  // out must hold sealed.size() - 16 bytes; nothing in out may be used after a failure.
  std::expected<void, AeadError> open(std::span<const uint8_t, kAeadKeyBytes> key,
                                      std::span<const uint8_t, kChaChaNonceBytes> nonce,
                                      std::span<const uint8_t> ad, std::span<const uint8_t> sealed,
                                      std::span<uint8_t> out);

 private:
  EVP_CIPHER_CTX* ctx_;
};

// XChaCha20-Poly1305 over a ChaCha20Poly1305 context.
class XChaCha20Poly1305 {
 public:
  std::expected<void, AeadError> seal(std::span<const uint8_t, kAeadKeyBytes> key,
                                      std::span<const uint8_t, kXChaChaNonceBytes> nonce,
                                      std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                      std::span<uint8_t> out);
  std::expected<void, AeadError> open(std::span<const uint8_t, kAeadKeyBytes> key,
                                      std::span<const uint8_t, kXChaChaNonceBytes> nonce,
                                      std::span<const uint8_t> ad, std::span<const uint8_t> sealed,
                                      std::span<uint8_t> out);

 private:
  ChaCha20Poly1305 inner_;
};

}  // namespace base::crypto
