// The "DCB1" encrypted file format: header, segment nonces, sealing, opening and the whole-blob walks.
#include "dovecask_core/crypto.hpp"

#include <cstring>

#include "base/crypto/aead.hpp"
#include "base/random.hpp"

namespace dovecask::core {
namespace {

constexpr std::array<uint8_t, 13> kFixedHeader = {'D', 'C', 'B', '1', 0x01, 0x10, 0, 0, 0, 0, 0, 0, 0};

// One cipher context per thread: sealers and openers stay stateless and shareable.
base::crypto::XChaCha20Poly1305& cipher() {
  thread_local base::crypto::XChaCha20Poly1305 c;
  return c;
}

}  // namespace

std::string_view describe(CryptoErrorKind kind) {
  switch (kind) {
    case CryptoErrorKind::Random: return "system random number generator unavailable";
    case CryptoErrorKind::BadHeader: return "not a DoveCask encrypted file (bad header)";
    case CryptoErrorKind::Integrity: return "file failed integrity check: wrong key or corrupted data";
    case CryptoErrorKind::Truncated: return "encrypted file is truncated";
    case CryptoErrorKind::Framing: return "invalid segment framing";
    case CryptoErrorKind::TooLarge: return "file too large for one encrypted blob";
  }
  return "encrypted file error";
}

uint64_t dcb1_segment_count(uint64_t n) { return n == 0 ? 1 : (n - 1) / kDcb1SegmentSize + 1; }

std::optional<uint64_t> dcb1_blob_size(uint64_t n) {
  uint64_t segments = dcb1_segment_count(n);
  if (segments > kDcb1MaxSegments) return std::nullopt;
  return kDcb1HeaderSize + n + kDcb1TagSize * segments;
}

std::expected<Dcb1Header, CryptoError> dcb1_new_header() {
  Dcb1Header h{};
  std::memcpy(h.data(), kFixedHeader.data(), kFixedHeader.size());
  if (auto r = base::random::fill(std::span(h).subspan(kFixedHeader.size())); !r)
    return std::unexpected(CryptoError(CryptoError::Random, r.error()));
  return h;
}

std::array<uint8_t, 24> dcb1_segment_nonce(const Dcb1Header& header, uint32_t index, bool last) {
  std::array<uint8_t, 24> nonce;
  std::memcpy(nonce.data(), header.data() + kFixedHeader.size(), kDcb1NoncePrefixSize);
  nonce[19] = static_cast<uint8_t>(index >> 24);
  nonce[20] = static_cast<uint8_t>(index >> 16);
  nonce[21] = static_cast<uint8_t>(index >> 8);
  nonce[22] = static_cast<uint8_t>(index);
  nonce[23] = last ? 1 : 0;
  return nonce;
}

std::expected<void, CryptoError> SegmentSealer::seal(uint32_t index, std::span<const uint8_t> piece, bool last,
                                                     std::span<uint8_t> out) const {
  if (piece.size() > kDcb1SegmentSize || out.size() != piece.size() + kDcb1TagSize)
    return std::unexpected(CryptoError::Framing);
  auto nonce = dcb1_segment_nonce(header_, index, last);
  if (!cipher().seal(key_.bytes(), nonce, header_, piece, out)) return std::unexpected(CryptoError::Integrity);
  return {};
}

std::expected<SegmentOpener, CryptoError> SegmentOpener::create(const SecretBytes& key,
                                                                std::span<const uint8_t> header) {
  if (header.size() != kDcb1HeaderSize || !std::equal(kFixedHeader.begin(), kFixedHeader.end(), header.begin()))
    return std::unexpected(CryptoError::BadHeader);
  Dcb1Header h;
  std::copy(header.begin(), header.end(), h.begin());
  return SegmentOpener(key, h);
}

std::expected<void, CryptoError> SegmentOpener::open_into(uint32_t index, std::span<const uint8_t> sealed, bool last,
                                                          std::span<uint8_t> out) const {
  if (sealed.size() < kDcb1TagSize || sealed.size() > kDcb1SealedSegmentSize ||
      (!last && sealed.size() != kDcb1SealedSegmentSize))
    return std::unexpected(CryptoError::Truncated);
  if (out.size() != sealed.size() - kDcb1TagSize) return std::unexpected(CryptoError::Framing);
  auto nonce = dcb1_segment_nonce(header_, index, last);
  if (!cipher().open(key_.bytes(), nonce, header_, sealed, out)) return std::unexpected(CryptoError::Integrity);
  return {};
}

std::expected<std::vector<uint8_t>, CryptoError> SegmentOpener::open(uint32_t index, std::span<const uint8_t> sealed,
                                                                     bool last) const {
  std::vector<uint8_t> out(sealed.size() >= kDcb1TagSize ? sealed.size() - kDcb1TagSize : 0);
  if (auto r = open_into(index, sealed, last, out); !r) return std::unexpected(r.error());
  return out;
}

namespace detail {

std::expected<void, CryptoError> seal_segments(const SegmentSealer& sealer, std::span<const uint8_t> plaintext,
                                               uint32_t first_counter, std::span<uint8_t> out) {
  uint32_t counter = first_counter;
  size_t pos = 0, at = 0;
  for (;;) {
    const size_t len = std::min(kDcb1SegmentSize, plaintext.size() - pos);
    const bool last = pos + len == plaintext.size();
    if (!last && len != kDcb1SegmentSize) return std::unexpected(CryptoError::Framing);
    if (out.size() - at < len + kDcb1TagSize) return std::unexpected(CryptoError::Framing);
    if (auto r = sealer.seal(counter, plaintext.subspan(pos, len), last, out.subspan(at, len + kDcb1TagSize)); !r)
      return r;
    pos += len;
    at += len + kDcb1TagSize;
    if (last) break;  // the stream is finished: nothing is sealed after the last segment
    if (counter == UINT32_MAX) return std::unexpected(CryptoError::TooLarge);
    ++counter;
  }
  if (at != out.size()) return std::unexpected(CryptoError::Framing);
  return {};
}

}  // namespace detail

std::optional<uint64_t> dcb1_plaintext_size(uint64_t blob_size) {
  if (blob_size < kDcb1HeaderSize + kDcb1TagSize) return std::nullopt;
  const uint64_t body = blob_size - kDcb1HeaderSize;
  const uint64_t full = body / kDcb1SealedSegmentSize, rest = body % kDcb1SealedSegmentSize;
  if (rest == 0) return body - full * kDcb1TagSize;  // the last segment is full
  if (rest < kDcb1TagSize) return std::nullopt;
  return body - (full + 1) * kDcb1TagSize;
}

std::expected<void, CryptoError> encrypt_into(const SecretBytes& key, std::span<const uint8_t> plaintext,
                                              std::span<uint8_t> out) {
  // Refused before any work: the counter cannot name more than 2^32 segments.
  auto size = dcb1_blob_size(plaintext.size());
  if (!size) return std::unexpected(CryptoError::TooLarge);
  if (out.size() != *size) return std::unexpected(CryptoError::Framing);
  auto header = dcb1_new_header();
  if (!header) return std::unexpected(header.error());
  std::copy(header->begin(), header->end(), out.begin());
  const SegmentSealer sealer(key, *header);
  return detail::seal_segments(sealer, plaintext, 0, out.subspan(kDcb1HeaderSize));
}

std::expected<std::vector<uint8_t>, CryptoError> encrypt_to_vec(const SecretBytes& key,
                                                                std::span<const uint8_t> plaintext) {
  auto size = dcb1_blob_size(plaintext.size());
  if (!size) return std::unexpected(CryptoError::TooLarge);
  std::vector<uint8_t> out(*size);
  if (auto r = encrypt_into(key, plaintext, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<size_t, CryptoError> decrypt_into(const SecretBytes& key, std::span<const uint8_t> blob,
                                                std::span<uint8_t> out) {
  auto opener = SegmentOpener::create(key, blob.first(std::min(blob.size(), kDcb1HeaderSize)));
  if (!opener) return std::unexpected(opener.error());
  size_t pos = kDcb1HeaderSize, at = 0;
  uint64_t index = 0;
  auto fail = [&](CryptoError e) -> std::expected<size_t, CryptoError> {
    base::secure_zero(out.first(at));
    return std::unexpected(std::move(e));
  };
  for (;;) {
    const size_t len = std::min(kDcb1SealedSegmentSize, blob.size() - pos);
    const bool last = len < kDcb1SealedSegmentSize || pos + len == blob.size();
    if (index > UINT32_MAX) return fail(CryptoError::TooLarge);
    if (len < kDcb1TagSize) return fail(CryptoError::Truncated);
    const size_t n = len - kDcb1TagSize;
    if (out.size() - at < n) return fail(CryptoError::Framing);
    auto r = opener->open_into(static_cast<uint32_t>(index), blob.subspan(pos, len), last, out.subspan(at, n));
    if (!r) return fail(r.error());
    pos += len;
    at += n;
    if (last) break;
    ++index;
  }
  return at;
}

std::expected<std::vector<uint8_t>, CryptoError> decrypt_to_vec(const SecretBytes& key,
                                                                std::span<const uint8_t> blob) {
  // A length no blob can have fails in the walk with the error the reader would see; size for the longest case.
  const uint64_t bound = blob.size() > kDcb1HeaderSize ? blob.size() - kDcb1HeaderSize : 0;
  std::vector<uint8_t> out(dcb1_plaintext_size(blob.size()).value_or(bound));
  auto n = decrypt_into(key, blob, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

}  // namespace dovecask::core
