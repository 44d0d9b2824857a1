// The "DCB1" encrypted file format: header, segment nonces, sealing, opening and the whole-blob walks.
#include "dovecask_core/crypto.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "base/crypto/aead.hpp"
#include "base/endian.hpp"
#include "base/random.hpp"

namespace dovecask::core {
namespace {

constexpr std::array<uint8_t, 13> kFixedHeader = {'D', 'C', 'B', '1', 0x01, 0x10, 0, 0, 0, 0, 0, 0, 0};

// One cipher context per thread: sealers and openers stay stateless and shareable.
base::crypto::XChaCha20Poly1305& cipher() {
  thread_local base::crypto::XChaCha20Poly1305 c;
  return c;
}

// The header with a fresh nonce prefix.
std::expected<Dcb1Header, CryptoError> new_header() {
  Dcb1Header h{};
  std::memcpy(h.data(), kFixedHeader.data(), kFixedHeader.size());
  if (auto r = base::random::fill(std::span(h).subspan(kFixedHeader.size())); !r)
    return std::unexpected(CryptoError(CryptoError::Random, r.error()));
  return h;
}

// Asks the kernel to back a large fresh output buffer with huge pages: one fault per 2 MiB instead of one per
// 4 KiB while the cipher writes (each fault zeroes its page just before it is written, while it is in cache;
// mapping everything up front measured slower). Only advice: the buffer is correct whatever the kernel does.
void advise_huge_pages(void* data, size_t size) {
  constexpr size_t kWorthIt = size_t{4} << 20;
  if (size < kWorthIt) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A sealed segment's room, per thread: the whole-blob functions seal or open into it and append the result to
// an output reserved at its final length, which is then written exactly once. Zeroed after each use.
std::span<uint8_t, kDcb1SealedSegmentSize> scratch() {
  thread_local base::SecretArray<kDcb1SealedSegmentSize> room;
  return room.mutable_bytes();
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

std::array<uint8_t, 24> dcb1_segment_nonce(const Dcb1Header& header, uint32_t index, bool last) {
  std::array<uint8_t, 24> nonce;
  std::memcpy(nonce.data(), header.data() + kFixedHeader.size(), kDcb1NoncePrefixSize);
  base::endian::store_be(nonce.data() + kDcb1NoncePrefixSize, index);
  nonce[23] = last ? 1 : 0;
  return nonce;
}

std::expected<SegmentSealer, CryptoError> SegmentSealer::create(const SecretBytes& key) {
  auto header = new_header();
  if (!header) return std::unexpected(header.error());
  return SegmentSealer(key, *header);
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

std::expected<base::SecretVec, CryptoError> SegmentOpener::open(uint32_t index, std::span<const uint8_t> sealed,
                                                                bool last) const {
  base::SecretVec out(sealed.size() >= kDcb1TagSize ? sealed.size() - kDcb1TagSize : 0);
  if (auto r = open_into(index, sealed, last, out.mutable_bytes()); !r) return std::unexpected(r.error());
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
  auto sealer = SegmentSealer::create(key);
  if (!sealer) return std::unexpected(sealer.error());
  std::copy(sealer->header().begin(), sealer->header().end(), out.begin());
  return detail::seal_segments(*sealer, plaintext, 0, out.subspan(kDcb1HeaderSize));
}

std::expected<std::vector<uint8_t>, CryptoError> encrypt_to_vec(const SecretBytes& key,
                                                                std::span<const uint8_t> plaintext) {
  auto size = dcb1_blob_size(plaintext.size());
  if (!size) return std::unexpected(CryptoError::TooLarge);
  auto sealer = SegmentSealer::create(key);
  if (!sealer) return std::unexpected(sealer.error());
  // Reserved once at the final length; each segment is sealed into the per-thread room and appended, so the
  // output is written once (a sized vector would be zeroed first, a second pass over memory).
  std::vector<uint8_t> out;
  out.reserve(*size);
  advise_huge_pages(out.data(), *size);
  out.insert(out.end(), sealer->header().begin(), sealer->header().end());
  const auto room = scratch();
  const uint64_t segments = dcb1_segment_count(plaintext.size());
  for (uint64_t i = 0; i < segments; ++i) {
    const size_t at = static_cast<size_t>(i) * kDcb1SegmentSize;
    const auto piece = plaintext.subspan(at, std::min(kDcb1SegmentSize, plaintext.size() - at));
    const auto sealed = room.first(piece.size() + kDcb1TagSize);
    if (auto r = sealer->seal(static_cast<uint32_t>(i), piece, i + 1 == segments, sealed); !r)
      return std::unexpected(r.error());
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  return out;
}

namespace {

// The opener of a whole blob: one shorter than its header is Truncated, a wrong header BadHeader.
std::expected<SegmentOpener, CryptoError> blob_opener(const SecretBytes& key, std::span<const uint8_t> blob) {
  if (blob.size() < kDcb1HeaderSize) return std::unexpected(CryptoError::Truncated);
  return SegmentOpener::create(key, blob.first(kDcb1HeaderSize));
}

// The reading rule over the segments after the header: each is at most 65,552 bytes and the last is the one
// that is short or that nothing follows. Calls open(index, sealed, last) on each in order and stops at the
// first failure. (Kinds are named through CryptoErrorKind here: g++ 12 cannot substitute the error's
// `using enum` inside a template.)
template <class Open>
std::expected<void, CryptoError> walk_segments(std::span<const uint8_t> blob, Open&& open) {
  size_t pos = kDcb1HeaderSize;
  for (uint64_t index = 0;; ++index) {
    const size_t len = std::min(kDcb1SealedSegmentSize, blob.size() - pos);
    const bool last = len < kDcb1SealedSegmentSize || pos + len == blob.size();
    if (index > UINT32_MAX) return std::unexpected(CryptoErrorKind::TooLarge);
    if (len < kDcb1TagSize) return std::unexpected(CryptoErrorKind::Truncated);
    if (auto r = open(static_cast<uint32_t>(index), blob.subspan(pos, len), last); !r) return r;
    pos += len;
    if (last) return {};
  }
}

}  // namespace

std::expected<size_t, CryptoError> decrypt_into(const SecretBytes& key, std::span<const uint8_t> blob,
                                                std::span<uint8_t> out) {
  auto opener = blob_opener(key, blob);
  if (!opener) return std::unexpected(opener.error());
  size_t at = 0;
  auto walked = walk_segments(blob, [&](uint32_t index, std::span<const uint8_t> sealed,
                                        bool last) -> std::expected<void, CryptoError> {
    const size_t n = sealed.size() - kDcb1TagSize;
    if (out.size() - at < n) return std::unexpected(CryptoError::Framing);
    if (auto r = opener->open_into(index, sealed, last, out.subspan(at, n)); !r) return r;
    at += n;
    return {};
  });
  if (!walked) {
    base::secure_zero(out.first(at));
    return std::unexpected(walked.error());
  }
  return at;
}

std::expected<base::SecretVec, CryptoError> decrypt_to_vec(const SecretBytes& key, std::span<const uint8_t> blob) {
  auto opener = blob_opener(key, blob);
  if (!opener) return std::unexpected(opener.error());
  // A length no blob can have fails in the walk with the error the reader would see; size for the longest case.
  const size_t bound = dcb1_plaintext_size(blob.size()).value_or(blob.size() - kDcb1HeaderSize);
  base::SecretVec out;
  out.reserve(bound);
  advise_huge_pages(out.data(), bound);
  // Each segment is opened into the per-thread room and appended, so the output is written once. The room is
  // wiped on every path; on a failure the output wipes itself as it is dropped.
  const auto room = scratch();
  struct Wipe {
    std::span<uint8_t> room;
    ~Wipe() { base::secure_zero(room); }
  } wipe{room};
  auto walked = walk_segments(blob, [&](uint32_t index, std::span<const uint8_t> sealed,
                                        bool last) -> std::expected<void, CryptoError> {
    const auto plain = room.first(sealed.size() - kDcb1TagSize);
    if (auto r = opener->open_into(index, sealed, last, plain); !r) return r;
    out.append(plain);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return out;
}

}  // namespace dovecask::core
