// The "DCB1" encrypted file format: a 32-byte header, then segments of at most 65,536 plaintext bytes, each
// sealed with XChaCha20-Poly1305 under the file's data key (STREAM: nonce prefix, segment counter, last flag).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "dovecask_core/keys.hpp"

namespace dovecask::core {

inline constexpr size_t kDcb1HeaderSize = 32;
inline constexpr size_t kDcb1NoncePrefixSize = 19;
inline constexpr size_t kDcb1SegmentSize = 65536;
inline constexpr size_t kDcb1TagSize = 16;
inline constexpr size_t kDcb1SealedSegmentSize = kDcb1SegmentSize + kDcb1TagSize;
// The counter is 32 bits: at most 2^32 segments per blob.
inline constexpr uint64_t kDcb1MaxSegments = uint64_t{1} << 32;

enum class CryptoErrorKind { Random, BadHeader, Integrity, Truncated, Framing, TooLarge };
std::string_view describe(CryptoErrorKind kind);
// CryptoError::Random carries the random source's error as its cause.
struct CryptoError : base::Error<CryptoErrorKind> {
  using Error::Error;
  using enum CryptoErrorKind;
};

using Dcb1Header = std::array<uint8_t, kDcb1HeaderSize>;

// Number of segments of an n-byte plaintext: ceil(n / 65,536), at least 1.
uint64_t dcb1_segment_count(uint64_t plaintext_size);
// The blob length 32 + n + 16 * segments, or nothing when the plaintext needs more than 2^32 segments.
std::optional<uint64_t> dcb1_blob_size(uint64_t plaintext_size);
// The 24-byte nonce of segment `index`: prefix, index as big-endian u32, last flag.
std::array<uint8_t, 24> dcb1_segment_nonce(const Dcb1Header& header, uint32_t index, bool last);

// The plaintext length of a blob of `blob_size` bytes under the reading rule, or nothing when no well-formed
// blob has that length (shorter than a header and one tag, or a last segment shorter than a tag).
std::optional<uint64_t> dcb1_plaintext_size(uint64_t blob_size);

// Encrypts a whole plaintext into a whole blob, allocated once at its final length.
std::expected<std::vector<uint8_t>, CryptoError> encrypt_to_vec(const SecretBytes& key,
                                                                std::span<const uint8_t> plaintext);
// The same into a caller's buffer of exactly dcb1_blob_size(plaintext.size()) bytes (otherwise Framing).
std::expected<void, CryptoError> encrypt_into(const SecretBytes& key, std::span<const uint8_t> plaintext,
                                              std::span<uint8_t> out);

// Decrypts a whole blob by the reading rule (the last segment is the one that is short or that nothing follows),
// into a buffer that is zeroed when released. A blob shorter than its header is Truncated. On failure nothing of
// the plaintext is returned.
std::expected<base::SecretVec, CryptoError> decrypt_to_vec(const SecretBytes& key, std::span<const uint8_t> blob);
// The same into a caller's buffer of at least dcb1_plaintext_size(blob.size()) bytes (a smaller one is Framing);
// returns the plaintext length. On failure the buffer is zeroed.
std::expected<size_t, CryptoError> decrypt_into(const SecretBytes& key, std::span<const uint8_t> blob,
                                                std::span<uint8_t> out);

// Seals the segments of one blob under a header that it makes itself with a fresh nonce prefix, so that no
// two sealers share a segment nonce and no caller can bring a header back into use. The blob is its header()
// followed by the sealed segments in index order; each index is sealed once.
//
// Holds no position and no cipher state: segments are independent, so a stream seals 0, 1, 2, ... as data
// comes, and several threads may share one sealer (by reference: it cannot be copied) to seal disjoint ranges.
class SegmentSealer {
 public:
  // Random when the random source fails.
  static std::expected<SegmentSealer, CryptoError> create(const SecretBytes& key);

  SegmentSealer(SegmentSealer&&) = default;
  SegmentSealer& operator=(SegmentSealer&&) = default;
  SegmentSealer(const SegmentSealer&) = delete;
  SegmentSealer& operator=(const SegmentSealer&) = delete;

  // out must hold piece.size() + 16 bytes; piece must be at most 65,536 bytes.
  std::expected<void, CryptoError> seal(uint32_t index, std::span<const uint8_t> piece, bool last,
                                        std::span<uint8_t> out) const;
  const Dcb1Header& header() const { return header_; }

 private:
  SegmentSealer(const SecretBytes& key, const Dcb1Header& header) : key_(key), header_(header) {}
  SecretBytes key_;
  Dcb1Header header_;
};

// Opens single segments of one blob. Holds no position; the caller passes each segment's index and decides
// which one is the last. `open` changes nothing, so readers of the same blob may share one opener.
class SegmentOpener {
 public:
  // Accepts exactly a 32-byte header with the fixed magic and zero bytes; otherwise BadHeader.
  static std::expected<SegmentOpener, CryptoError> create(const SecretBytes& key, std::span<const uint8_t> header);

  // out must hold sealed.size() - 16 bytes. Length rules: 16 to 65,552 bytes, exactly 65,552 unless last.
  std::expected<void, CryptoError> open_into(uint32_t index, std::span<const uint8_t> sealed, bool last,
                                             std::span<uint8_t> out) const;
  // The segment's plaintext, in a buffer that is zeroed when released.
  std::expected<base::SecretVec, CryptoError> open(uint32_t index, std::span<const uint8_t> sealed, bool last) const;

  const Dcb1Header& header() const { return header_; }

 private:
  SegmentOpener(const SecretBytes& key, const Dcb1Header& header) : key_(key), header_(header) {}
  SecretBytes key_;
  Dcb1Header header_;
};

namespace detail {
// The encryption walk from a given first counter, sealing the segments one after another into out, which holds
// exactly the sealed segments. encrypt_into starts at 0; tests start near the top of the counter range to reach
// the overflow without 256 GiB of input.
std::expected<void, CryptoError> seal_segments(const SegmentSealer& sealer, std::span<const uint8_t> plaintext,
                                               uint32_t first_counter, std::span<uint8_t> out);
}  // namespace detail

}  // namespace dovecask::core
