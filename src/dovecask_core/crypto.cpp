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
                                               uint32_t first_counter, std::vector<uint8_t>& out) {
  uint32_t counter = first_counter;
  size_t pos = 0;
  for (;;) {
    const size_t len = std::min(kDcb1SegmentSize, plaintext.size() - pos);
    const bool last = pos + len == plaintext.size();
    if (!last && len != kDcb1SegmentSize) return std::unexpected(CryptoError::Framing);
    const size_t at = out.size();
    out.resize(at + len + kDcb1TagSize);
    if (auto r = sealer.seal(counter, plaintext.subspan(pos, len), last, std::span(out).subspan(at)); !r)
      return r;
    pos += len;
    if (last) break;  // the stream is finished: nothing is sealed after the last segment
    if (counter == UINT32_MAX) return std::unexpected(CryptoError::TooLarge);
    ++counter;
  }
  return {};
}

}  // namespace detail

std::expected<std::vector<uint8_t>, CryptoError> encrypt_to_vec(const SecretBytes& key,
                                                                std::span<const uint8_t> plaintext) {
  // Refused before anything is allocated: the counter cannot name more than 2^32 segments.
  auto size = dcb1_blob_size(plaintext.size());
  if (!size) return std::unexpected(CryptoError::TooLarge);
  auto header = dcb1_new_header();
  if (!header) return std::unexpected(header.error());
  SegmentSealer sealer(key, *header);
  std::vector<uint8_t> out;
  out.reserve(*size);
  out.insert(out.end(), header->begin(), header->end());
  if (auto r = detail::seal_segments(sealer, plaintext, 0, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<uint8_t>, CryptoError> decrypt_to_vec(const SecretBytes& key,
                                                                std::span<const uint8_t> blob) {
  auto opener = SegmentOpener::create(key, blob.first(std::min(blob.size(), kDcb1HeaderSize)));
  if (!opener) return std::unexpected(opener.error());
  std::vector<uint8_t> out;
  // The plaintext is never longer than the sealed bytes; the exact size is known only at the end.
  out.reserve(blob.size() - kDcb1HeaderSize);
  size_t pos = kDcb1HeaderSize;
  uint64_t index = 0;
  for (;;) {
    const size_t len = std::min(kDcb1SealedSegmentSize, blob.size() - pos);
    const bool last = len < kDcb1SealedSegmentSize || pos + len == blob.size();
    if (index > UINT32_MAX) {
      base::secure_zero(out);
      return std::unexpected(CryptoError::TooLarge);
    }
    const size_t at = out.size();
    out.resize(at + (len >= kDcb1TagSize ? len - kDcb1TagSize : 0));
    auto r = opener->open_into(static_cast<uint32_t>(index), blob.subspan(pos, len), last, std::span(out).subspan(at));
    if (!r) {
      base::secure_zero(out);
      return std::unexpected(r.error());
    }
    pos += len;
    if (last) break;
    ++index;
  }
  return out;
}

}  // namespace dovecask::core
