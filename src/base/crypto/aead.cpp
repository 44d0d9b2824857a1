// ChaCha20-Poly1305 over OpenSSL's EVP interface; XChaCha20-Poly1305 with libsodium's HChaCha20.
#include "base/crypto/aead.hpp"

#include <sodium.h>

#include <climits>
#include <cstring>
#include <new>

#include "base/secret.hpp"

namespace base::crypto {
namespace {

// EVP takes int lengths: feed long inputs in pieces.
constexpr size_t kPiece = size_t{1} << 30;

// Feeds in to the context and reports whether OpenSSL took all of it. A null out marks associated
// data, which is authenticated but yields no output, so written is compared with n just when there
// is an output. An empty input skips the loop and succeeds without a call. An input of 2^30 + 5
// bytes takes two calls, of 2^30 and 5 bytes.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, std::span<const uint8_t> in) {
  for (size_t done = 0; done < in.size();) {
    int n = static_cast<int>(std::min(kPiece, in.size() - done));
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &written, in.data() + done, n)
                     : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &written, in.data() + done, n);
    if (ok != 1 || (out && written != n)) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The XChaCha20 subkey and the 12-byte inner nonce for a 24-byte nonce.
void xchacha_derive(std::span<const uint8_t, 32> key, std::span<const uint8_t, 24> nonce, SecretArray<32>& subkey,
                    std::array<uint8_t, 12>& inner) {
  // HChaCha20 consumes the key and the first 16 nonce bytes; the null last argument selects its
  // standard constant.
  crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
  // The remaining nonce bytes, 16 to 23, follow four zero bytes to fill the 12. Both seal and open
  // derive through here, so changing this layout would make existing messages fail to open.
  std::memset(inner.data(), 0, 4);
  std::memcpy(inner.data() + 4, nonce.data() + 16, 8);
}

}  // namespace

std::string_view describe(AeadErrorKind kind) {
  switch (kind) {
    case AeadErrorKind::Seal: return "encryption failed";
    case AeadErrorKind::Open: return "decryption failed: wrong key or corrupted data";
    case AeadErrorKind::Length: return "buffer has the wrong length";
  }
  // The switch has no default, so a compiler can warn about an unhandled kind; this line serves
  // values outside the enumerators.
  return "cipher failed";
}

// Throwing here lets seal and open use ctx_ without a null check.
ChaCha20Poly1305::ChaCha20Poly1305() : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
}

ChaCha20Poly1305::~ChaCha20Poly1305() { EVP_CIPHER_CTX_free(ctx_); }

std::expected<void, AeadError> ChaCha20Poly1305::seal(std::span<const uint8_t, kAeadKeyBytes> key,
                                                      std::span<const uint8_t, kChaChaNonceBytes> nonce,
                                                      std::span<const uint8_t> ad,
                                                      std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  // Checked before any write, so a wrong length leaves out untouched.
  if (out.size() != plaintext.size() + kAeadTagBytes) return std::unexpected(AeadError::Length);
  int len = 0;
  // The order is fixed: key and nonce, associated data, plaintext, final, and then the tag, which
  // exists only after final. The chain stops at the first failure. Final adds no bytes for a
  // stream cipher, so it can point at the tag's place.
  bool ok = EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
            update(ctx_, true, nullptr, ad) && update(ctx_, true, out.data(), plaintext) &&
            EVP_EncryptFinal_ex(ctx_, out.data() + plaintext.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagBytes, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_reset(ctx_);  // wipes the key schedule
  if (!ok) return std::unexpected(AeadError::Seal);
  return {};
}

std::expected<void, AeadError> ChaCha20Poly1305::open(std::span<const uint8_t, kAeadKeyBytes> key,
                                                      std::span<const uint8_t, kChaChaNonceBytes> nonce,
                                                      std::span<const uint8_t> ad, std::span<const uint8_t> sealed,
                                                      std::span<uint8_t> out) {
  // Input too short to hold a tag is reported as Open, like a failed tag check; Length is kept for
  // a mismatch in out.
  if (sealed.size() < kAeadTagBytes) return std::unexpected(AeadError::Open);
  const size_t n = sealed.size() - kAeadTagBytes;
  if (out.size() != n) return std::unexpected(AeadError::Length);
  uint8_t tag[kAeadTagBytes];
  // The ctrl call takes a non-const pointer, so the tag is copied out of the const input.
  std::memcpy(tag, sealed.data() + n, kAeadTagBytes);
  int len = 0;
  // The tag must be set before final, which does the comparison.
  bool ok = EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
            update(ctx_, false, nullptr, ad) && update(ctx_, false, out.data(), sealed.first(n)) &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagBytes, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx_, out.data() + n, &len) == 1;
  // Runs on success and failure alike, so the key does not stay in the context between calls.
  EVP_CIPHER_CTX_reset(ctx_);
  if (!ok) {
    // update has already written plaintext that failed its check, so it is erased.
    secure_zero(out);
    return std::unexpected(AeadError::Open);
  }
  return {};
}

std::expected<void, AeadError> XChaCha20Poly1305::seal(std::span<const uint8_t, kAeadKeyBytes> key,
                                                       std::span<const uint8_t, kXChaChaNonceBytes> nonce,
                                                       std::span<const uint8_t> ad,
                                                       std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  SecretArray<32> subkey;
  std::array<uint8_t, 12> inner;
  xchacha_derive(key, nonce, subkey, inner);
  // Length checks and error kinds are those of the inner cipher.
  return inner_.seal(subkey.bytes(), inner, ad, plaintext, out);
}

std::expected<void, AeadError> XChaCha20Poly1305::open(std::span<const uint8_t, kAeadKeyBytes> key,
                                                       std::span<const uint8_t, kXChaChaNonceBytes> nonce,
                                                       std::span<const uint8_t> ad, std::span<const uint8_t> sealed,
                                                       std::span<uint8_t> out) {
  SecretArray<32> subkey;
  std::array<uint8_t, 12> inner;
  xchacha_derive(key, nonce, subkey, inner);
  // A wrong 24-byte nonce alters the subkey or the inner nonce, so it surfaces as a tag mismatch
  // and the inner open wipes out.
  return inner_.open(subkey.bytes(), inner, ad, sealed, out);
}

}  // namespace base::crypto
