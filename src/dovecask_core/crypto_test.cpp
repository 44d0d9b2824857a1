// Tests of the "DCB1" encrypted file format: layout, round trips, tampering, counter overflow, interoperability.
#include "dovecask_core/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <type_traits>

#include "base/crypto/aead.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/testing/random_sources.hpp"

namespace dovecask::core {
namespace {

// Pins the encrypted format with fixed sizes, with the bare cipher and with an independent Python
// program, then checks how the sealer, the opener and the whole-blob functions fail. A blob is a
// 32-byte header followed by segments of up to 65536 plain bytes, each with a 16-byte tag. The
// nonce of a segment joins the header's 19-byte prefix, the segment's counter and a flag for the
// last one, and many of the tamper cases rest on that. Keys and plaintexts are repeatable, but
// blobs are not, since each sealer draws a new prefix.
SecretBytes test_key(uint8_t seed = 1) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i);
  return SecretBytes::from_bytes(b);
}

// The shifted index changes the XOR value every 512 bytes, so the data does not simply repeat
// every 256. The whole pattern repeats after 131072 bytes: segments 0 and 1 differ, while segments
// 0 and 2 hold equal bytes.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
  return v;
}

// A failure is recorded without stopping the test, and the empty vector returned then avoids
// dereferencing a missing result.
std::vector<uint8_t> encrypt(std::span<const uint8_t> plain, const SecretBytes& key = test_key()) {
  auto blob = encrypt_to_vec(key, plain);
  EXPECT_TRUE(blob);
  return blob ? *blob : std::vector<uint8_t>{};
}

TEST(Dcb1, SizesAndRoundTrips) {
  struct Case {
    size_t n;
    size_t segments;
    size_t blob;
  };
  // The blob size is 32 + n + 16 per segment. For 200000 bytes that is three full segments and one
  // of 3392, so 32 + 200000 + 64 = 200096. Empty input still gets one segment holding just a tag,
  // and an exact multiple of 65536 gets no empty segment after it.
  const Case cases[] = {
      {0, 1, 48},
      {1, 1, 49},
      {65535, 1, 65583},
      {65536, 1, 65584},
      {65537, 2, 65601},
      {131072, 2, 131136},
      {200000, 4, 200096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dcb1_segment_count(c.n), c.segments) << c.n;
    EXPECT_EQ(dcb1_blob_size(c.n), c.blob) << c.n;
    auto plain = pattern(c.n);
    auto blob = encrypt(plain);
    ASSERT_EQ(blob.size(), c.blob) << c.n;
    auto back = decrypt_to_vec(test_key(), blob);
    ASSERT_TRUE(back) << c.n << ": " << back.error().to_string();
    EXPECT_EQ(*back, plain) << c.n;
  }
  // At the limit each counter value is used by a full segment; one byte more would need another
  // segment, so there is no size to return.
  EXPECT_EQ(dcb1_blob_size(kDcb1MaxSegments * kDcb1SegmentSize), 32 + (kDcb1MaxSegments * kDcb1SealedSegmentSize));
  EXPECT_FALSE(dcb1_blob_size(kDcb1MaxSegments * kDcb1SegmentSize + 1));
}

TEST(Dcb1, HeaderLayout) {
  auto blob = encrypt(pattern(10));
  // These 13 bytes are the same in each blob and, with the 19-byte prefix after them, fill the
  // 32-byte header.
  const std::vector<uint8_t> fixed = {'D', 'C', 'B', '1', 0x01, 0x10, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(blob.size(), 32u);
  EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), blob.begin()));
  auto other = encrypt(pattern(10));
  // The 19-byte prefix is fresh for every blob.
  EXPECT_FALSE(std::equal(blob.begin() + 13, blob.begin() + 32, other.begin() + 13));
}

TEST(Dcb1, SegmentNonceLayout) {
  Dcb1Header h{};
  // The prefix sits at header offset 13 and becomes a0 to b2, so each nonce byte can be traced to
  // its source in the hex below.
  for (size_t i = 0; i < 19; ++i) h[13 + i] = static_cast<uint8_t>(0xa0 + i);
  // The 24 bytes are 19 of prefix, four of counter with the high byte first, and one flag byte: 01
  // for the last segment, 00 otherwise.
  EXPECT_EQ(base::to_hex(dcb1_segment_nonce(h, 0x01020304, true)),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b20102030401");
  EXPECT_EQ(base::to_hex(dcb1_segment_nonce(h, 0xfffffffe, false)),
            "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2fffffffe00");
}

// Each segment of a blob is exactly XChaCha20-Poly1305 with nonce (prefix, counter, flag) and the header as
// associated data, checked with the bare cipher.
TEST(Dcb1, SegmentsAreTheStreamConstruction) {
  struct Seg {
    size_t offset, sealed, plain_offset;
    uint32_t counter;
    bool last;
  };
  struct Case {
    size_t n;
    std::vector<Seg> segments;
  };
  // One byte over a full segment moves the last flag: with 65536 bytes segment 0 carries it, with
  // 65537 it passes to segment 1, which is 1 + 16 = 17 bytes long.
  const Case cases[] = {
      {0, {{32, 16, 0, 0, true}}},
      {65536, {{32, 65552, 0, 0, true}}},
      {65537, {{32, 65552, 0, 0, false}, {32 + 65552, 17, 65536, 1, true}}},
  };
  auto key = test_key();
  base::crypto::XChaCha20Poly1305 aead;
  for (const auto& c : cases) {
    auto plain = pattern(c.n);
    auto blob = encrypt(plain);
    const auto& tail = c.segments.back();
    // The last listed segment must end exactly where the blob ends, so no extra bytes can follow
    // it unnoticed.
    ASSERT_EQ(blob.size(), tail.offset + tail.sealed) << c.n;
    Dcb1Header header;
    std::copy_n(blob.begin(), 32, header.begin());
    for (const Seg& s : c.segments) {
      std::array<uint8_t, 24> nonce;
      std::copy_n(header.begin() + 13, 19, nonce.begin());
      // The counters in the table are 0 and 1, so the three high counter bytes stay zero and the
      // low one is enough.
      nonce[19] = nonce[20] = nonce[21] = 0;
      nonce[22] = static_cast<uint8_t>(s.counter);
      nonce[23] = s.last;
      std::vector<uint8_t> out(s.sealed - 16);
      ASSERT_TRUE(aead.open(key.bytes(), nonce, header, std::span(blob).subspan(s.offset, s.sealed), out)) << c.n;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin() + s.plain_offset)) << c.n;
      // The same bytes under the other flag do not open.
      nonce[23] = !s.last;
      EXPECT_FALSE(aead.open(key.bytes(), nonce, header, std::span(blob).subspan(s.offset, s.sealed), out)) << c.n;
    }
  }
}

TEST(Dcb1, EncryptionsOfTheSamePlaintextDiffer) {
  auto plain = pattern(140000);
  auto a = encrypt(plain), b = encrypt(plain);
  ASSERT_EQ(a.size(), b.size());
  // These are the starts of the three segments. Equal plaintext under one key would give equal
  // bytes here if the nonce prefix were repeated.
  for (size_t off : {size_t{32}, size_t{32 + 65552}, size_t{32 + 2 * 65552}})
    EXPECT_FALSE(std::equal(a.begin() + off, a.begin() + off + 16, b.begin() + off)) << off;
}

TEST(Dcb1, BadHeaders) {
  auto blob = encrypt(pattern(100));
  std::vector<uint8_t> header(blob.begin(), blob.begin() + 32);
  // Works on a copy, so each case differs from the good header in a single byte.
  auto changed = [&](size_t at, uint8_t v) {
    auto h = header;
    h[at] = v;
    return h;
  };
  auto longer = header;
  longer.push_back(0);
  // Covers wrong lengths (31, 33 and 0 bytes) and changes within the 13 fixed bytes. A changed
  // nonce prefix is not listed, because it still looks like a valid header and shows up when a
  // segment is opened.
  const std::vector<std::vector<uint8_t>> cases = {
      std::vector<uint8_t>(header.begin(), header.begin() + 31),
      longer,
      changed(3, '2'),
      changed(0, 'd'),
      changed(4, 0x02),
      changed(5, 0x11),
      changed(6, 1),
      changed(9, 0x80),
      changed(12, 1),
      {},
  };
  for (const auto& h : cases) {
    auto r = SegmentOpener::create(test_key(), h);
    ASSERT_FALSE(r) << base::to_hex(h);
    EXPECT_EQ(r.error(), CryptoError::BadHeader);
    EXPECT_EQ(r.error().to_string(), "not a DoveCask encrypted file (bad header)");
  }
  // The unchanged header is accepted, which ties the refusals above to the changes made.
  EXPECT_TRUE(SegmentOpener::create(test_key(), header));
}

TEST(Dcb1, SegmentLengthRules) {
  auto blob = encrypt(pattern(65536 * 2));
  auto opener = SegmentOpener::create(test_key(), std::span(blob).first(32));
  ASSERT_TRUE(opener);
  // One byte longer than a full sealed segment, so the same buffer can supply every length in the
  // table.
  std::vector<uint8_t> big(65553);
  std::copy_n(blob.begin() + 32, 65552, big.begin());
  struct Case {
    size_t len;
    bool last;
  };
  // A segment that is not the last must be exactly 65552 bytes; the last may have 16 to 65552.
  // These lengths break that rule, and the answer is Truncated rather than Integrity, so length
  // errors stay apart from a failed tag.
  for (const Case& c : {Case{65551, false}, Case{15, false}, Case{15, true}, Case{0, true}, Case{65553, false},
                        Case{65553, true}}) {
    auto r = opener->open(0, std::span(big).first(c.len), c.last);
    ASSERT_FALSE(r) << c.len;
    EXPECT_EQ(r.error(), CryptoError::Truncated) << c.len;
    EXPECT_EQ(r.error().to_string(), "encrypted file is truncated");
  }
  EXPECT_TRUE(opener->open(0, std::span(blob).subspan(32, 65552), false));
  // The length is allowed for a last segment, but this one was sealed without the flag. The nonce
  // therefore differs and the tag does not match.
  auto wrong_flag = opener->open(0, std::span(blob).subspan(32, 65552), true);
  ASSERT_FALSE(wrong_flag);
  EXPECT_EQ(wrong_flag.error(), CryptoError::Integrity);
}

TEST(Dcb1, TamperingIsDetected) {
  // Three segments: two full, one of 100 bytes.
  auto plain = pattern(2 * 65536 + 100);
  auto blob = encrypt(plain);
  // A full sealed segment takes 65536 + 16 = 65552 bytes, so the segments start at 32, 65584 and
  // 131136, and the last takes 100 + 16 = 116.
  const size_t s0 = 32, s1 = 32 + 65552, s2 = 32 + 2 * 65552;
  ASSERT_EQ(blob.size(), s2 + 116);
  auto seg = [&](size_t at, size_t n) { return std::vector<uint8_t>(blob.begin() + at, blob.begin() + at + n); };
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Flips one bit in a copy, the smallest change the reader has to notice.
  auto flipped = [&](size_t at) {
    auto b = blob;
    b[at] ^= 0x01;
    return b;
  };
  const auto header = seg(0, 32), a = seg(s0, 65552), b = seg(s1, 65552), c = seg(s2, 116);

  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    CryptoErrorKind kind;
    // Matches the default of test_key, so a case that gives no seed is read with the key that
    // sealed the blob.
    uint8_t key_seed = 1;
  };
  // A cut at a segment boundary leaves whole segments with valid tags, but the reader now takes
  // the final one as the last, and it was sealed without that flag. Swapped, repeated or dropped
  // segments land on a different counter. Appended bytes join or follow the old last segment, so
  // its length, tag position or flag no longer fits. Truncated is expected where less than a
  // header or less than a tag is left.
  const Case cases[] = {
      {"cut after the second segment", join({header, a, b}), CryptoError::Integrity},
      {"cut after the first segment", join({header, a}), CryptoError::Integrity},
      {"cut inside the last segment", join({header, a, b, seg(s2, 50)}), CryptoError::Integrity},
      {"cut inside a full segment", join({header, a, seg(s1, 40000)}), CryptoError::Integrity},
      {"less than a tag of the last segment left", join({header, a, b, seg(s2, 15)}), CryptoError::Truncated},
      {"header only", header, CryptoError::Truncated},
      {"shorter than a header", seg(0, 20), CryptoError::Truncated},
      {"one byte short of a header", seg(0, 31), CryptoError::Truncated},
      {"empty", {}, CryptoError::Truncated},
      {"first two segments swapped", join({header, b, a, c}), CryptoError::Integrity},
      {"a segment repeated", join({header, a, a, b, c}), CryptoError::Integrity},
      {"a segment dropped", join({header, a, c}), CryptoError::Integrity},
      {"one byte appended", join({blob, {0}}), CryptoError::Integrity},
      {"a tag's worth appended", join({blob, std::vector<uint8_t>(16)}), CryptoError::Integrity},
      {"a segment appended", join({blob, c}), CryptoError::Integrity},
      {"magic changed", flipped(1), CryptoError::BadHeader},
      {"fixed byte changed", flipped(7), CryptoError::BadHeader},
      {"nonce prefix changed", flipped(20), CryptoError::Integrity},
      {"ciphertext changed", flipped(s1 + 1000), CryptoError::Integrity},
      {"tag changed", flipped(blob.size() - 1), CryptoError::Integrity},
      {"another file's key", blob, CryptoError::Integrity, 2},
  };
  for (const auto& cs : cases) {
    auto r = decrypt_to_vec(test_key(cs.key_seed), cs.blob);
    ASSERT_FALSE(r) << cs.name;
    EXPECT_EQ(r.error().kind(), cs.kind) << cs.name << ": " << r.error().to_string();
  }
  // The message names both causes, because a failed tag cannot tell a wrong key from changed
  // bytes.
  auto r = decrypt_to_vec(test_key(), join({header, a, b}));
  EXPECT_EQ(r.error().to_string(), "file failed integrity check: wrong key or corrupted data");
}

TEST(Dcb1, CounterOverflowIsTooLarge) {
  auto sealer = SegmentSealer::create(test_key());
  ASSERT_TRUE(sealer);
  auto full = pattern(65536), two = pattern(65537), three = pattern(2 * 65536 + 1);
  struct Case {
    uint32_t first;
    std::span<const uint8_t> plain;
    bool ok;
  };
  // Starting at UINT32_MAX - 1, two segments use the last two counters and fit, while three would
  // need one more. The sealer must refuse instead of wrapping to 0, which would use a nonce
  // counter again.
  const Case cases[] = {
      {UINT32_MAX, full, true},         // the top counter may seal the last segment
      {UINT32_MAX, two, false},         // but nothing may follow it
      {UINT32_MAX - 1, two, true},
      {UINT32_MAX - 1, three, false},
  };
  for (const auto& c : cases) {
    // The buffer has room for the data and one tag per segment, such as 65537 + 32 = 65569, so a
    // refusal comes from the counter and not from the output size.
    std::vector<uint8_t> out(c.plain.size() + 16 * dcb1_segment_count(c.plain.size()));
    // Starting from a chosen counter reaches the top of the range without sealing billions of
    // segments first.
    auto r = detail::seal_segments(*sealer, c.plain, c.first, out);
    ASSERT_EQ(r.has_value(), c.ok) << c.first << " " << c.plain.size();
    if (!c.ok) {
      EXPECT_EQ(r.error(), CryptoError::TooLarge);
      EXPECT_EQ(r.error().to_string(), "file too large for one encrypted blob");
      continue;
    }
    // The last segment was sealed with the top counter and the last flag.
    auto opener = SegmentOpener::create(test_key(), sealer->header());
    ASSERT_TRUE(opener);
    // The comparison counts as 0 or 1. For 65536 bytes this gives 65536 + 16 = 65552, and for
    // 65537 it gives 1 + 16 = 17. The accepted cases have at most two segments, so taking off one
    // full segment is enough.
    const size_t last_len = c.plain.size() - 65536 * (c.plain.size() > 65536) + 16;
    // A nonce with the top counter and the last flag opens these bytes, so they must have been
    // sealed under it.
    auto last = opener->open(UINT32_MAX, std::span(out).last(last_len), true);
    ASSERT_TRUE(last) << last.error().to_string();
  }
}

TEST(Dcb1, SealerRefusesOversizedPiece) {
  auto sealer = SegmentSealer::create(test_key());
  ASSERT_TRUE(sealer);
  auto piece = pattern(65537);
  // The output has room for the piece and its tag, which leaves the piece length, one byte over a
  // segment, as the reason for the refusal.
  std::vector<uint8_t> out(piece.size() + 16);
  auto r = sealer->seal(0, piece, true, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::Framing);
  EXPECT_EQ(r.error().to_string(), "invalid segment framing");
}

TEST(Dcb1, PlaintextSizeFromBlobSize) {
  for (uint64_t n : {0ull, 1ull, 65535ull, 65536ull, 65537ull, 131072ull, 200000ull})
    EXPECT_EQ(dcb1_plaintext_size(*dcb1_blob_size(n)), n) << n;
  // 47 bytes cannot hold a header and one tag, which take 48. The other size has a full segment
  // followed by 15 bytes, one short of a tag, so no plaintext length matches it.
  for (uint64_t bad : {0ull, 47ull, 32ull + 65552 + 15})
    EXPECT_FALSE(dcb1_plaintext_size(bad)) << bad;
}

TEST(Dcb1, CallerBuffers) {
  auto plain = pattern(70000);
  std::vector<uint8_t> blob(*dcb1_blob_size(plain.size()));
  ASSERT_TRUE(encrypt_into(test_key(), plain, blob));
  // Decryption accepts a larger buffer and returns how many bytes are plaintext, here 70000 of
  // 70005.
  std::vector<uint8_t> back(plain.size() + 5, 0xee);
  auto n = decrypt_into(test_key(), blob, back);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));

  // Encryption wants the exact blob size, so even one spare byte is refused.
  std::vector<uint8_t> wrong(blob.size() + 1);
  auto e = encrypt_into(test_key(), plain, wrong);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), CryptoError::Framing);
  // One byte short of the plaintext: enough for the first full segment but not for the rest.
  std::vector<uint8_t> small(plain.size() - 1);
  auto d = decrypt_into(test_key(), blob, small);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), CryptoError::Framing);
  // What was written before the failure is wiped.
  EXPECT_EQ(std::count(small.begin(), small.end(), 0), static_cast<long>(small.size()));
}

// The sealer makes its own header: none can be handed to it, and it cannot be copied into a second owner.
static_assert(!std::is_constructible_v<SegmentSealer, const SecretBytes&, const Dcb1Header&>);
static_assert(!std::is_copy_constructible_v<SegmentSealer> && !std::is_copy_assignable_v<SegmentSealer>);

TEST(Dcb1, EverySealerHasAFreshHeader) {
  auto a = SegmentSealer::create(test_key()), b = SegmentSealer::create(test_key());
  ASSERT_TRUE(a && b);
  const std::vector<uint8_t> fixed = {'D', 'C', 'B', '1', 0x01, 0x10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), a->header().begin()));
  EXPECT_NE(a->header(), b->header());
  // The same key, index, flag and piece under two sealers: different nonces, so different bytes.
  auto piece = pattern(1000);
  // Room for 1000 bytes and the 16-byte tag.
  std::vector<uint8_t> out_a(1016), out_b(1016);
  ASSERT_TRUE(a->seal(0, piece, true, out_a) && b->seal(0, piece, true, out_b));
  EXPECT_NE(out_a, out_b);
  EXPECT_NE(dcb1_segment_nonce(a->header(), 0, true), dcb1_segment_nonce(b->header(), 0, true));

  // Random draws fail from here to the end of the test, so both working sealers have to be made
  // before this line.
  base::testing::ScopedFailing failing;
  auto refused = SegmentSealer::create(test_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError::Random);
}

// A stream seals segment after segment as data comes; a reader following the reading rule opens the result.
TEST(Dcb1, StreamingSealerMakesAReadableBlob) {
  auto plain = pattern(3 * 65536 + 5);
  auto sealer = SegmentSealer::create(test_key());
  ASSERT_TRUE(sealer);
  std::vector<uint8_t> blob(sealer->header().begin(), sealer->header().end());
  // The 196613 bytes go out as three full pieces and one of 5. The loop relies on there being
  // data: empty input would skip it and leave a header without the one segment each blob needs.
  for (size_t at = 0, index = 0; at < plain.size(); at += 65536, ++index) {
    const size_t n = std::min<size_t>(65536, plain.size() - at);
    std::vector<uint8_t> sealed(n + 16);
    // The last flag is set when the piece reaches the end of the data, so with an exact multiple
    // of 65536 the final full piece would carry it.
    ASSERT_TRUE(sealer->seal(static_cast<uint32_t>(index), std::span(plain).subspan(at, n), at + n == plain.size(),
                             sealed));
    blob.insert(blob.end(), sealed.begin(), sealed.end());
  }
  ASSERT_EQ(blob.size(), *dcb1_blob_size(plain.size()));
  auto back = decrypt_to_vec(test_key(), blob);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, plain);
}

// Every whole-blob reader answers a blob shorter than its header with Truncated; a header of the wrong length
// given to the segment opener itself stays BadHeader.
TEST(Dcb1, BlobShorterThanItsHeaderIsTruncated) {
  auto blob = encrypt(pattern(10));
  for (size_t n : {size_t{0}, size_t{1}, size_t{20}, size_t{31}}) {
    const auto cut = std::span(blob).first(n);
    auto v = decrypt_to_vec(test_key(), cut);
    ASSERT_FALSE(v) << n;
    EXPECT_EQ(v.error(), CryptoError::Truncated) << n;
    EXPECT_EQ(v.error().to_string(), "encrypted file is truncated");
    // Large enough for the 10 plain bytes, so the output size cannot be what causes the error.
    std::vector<uint8_t> out(64);
    auto into = decrypt_into(test_key(), cut, out);
    ASSERT_FALSE(into) << n;
    EXPECT_EQ(into.error(), CryptoError::Truncated) << n;
  }
  auto opener = SegmentOpener::create(test_key(), std::span(blob).first(31));
  ASSERT_FALSE(opener);
  EXPECT_EQ(opener.error(), CryptoError::BadHeader);
}

TEST(Dcb1, RandomFailure) {
  // Has to be in place before the call, since encryption draws the nonce prefix when it makes the
  // header.
  base::testing::ScopedFailing failing;
  auto r = encrypt_to_vec(test_key(), pattern(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::Random);
  EXPECT_EQ(r.error().to_string(),
            "system random number generator unavailable: random source unavailable: injected failure");
}

// An independent implementation (Python with pycryptodome) reads our blobs and writes blobs we read.
class Dcb1Interop : public ::testing::Test {
 protected:
  // When the Python module does not load, the test is skipped before the directory is named or
  // created.
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import Cryptodome.Cipher.ChaCha20_Poly1305' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-pycryptodome missing (scripts/install-deps.sh installs it)";
    // The process id and the test name keep test processes that run side by side out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("dcb1-interop-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // GoogleTest calls this after a skip in SetUp too, and then the path is still empty and there
    // is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The stream is closed on return, so the Python process started next sees the complete file.
  static void write(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A file that cannot be opened gives an empty vector, so the callers check the exit status of
  // the program before they read its output.
  static std::vector<uint8_t> read(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // Passes the mode, the key in hex and the two paths to the script. Zero means success; error
  // output is dropped because a refusal is the expected result in one test.
  int run(const char* mode, const SecretBytes& key, const std::filesystem::path& in,
          const std::filesystem::path& out) {
    std::string cmd = std::string("/usr/bin/python3 ") + DC_TESTDATA_DIR + "/dcb1_open.py " + mode + " " +
                      base::to_hex(key.bytes()) + " " + in.string() + " " + out.string() + " 2>/dev/null";
    return std::system(cmd.c_str());
  }
  std::filesystem::path dir_;
};

TEST_F(Dcb1Interop, IndependentReaderOpensOurBlobs) {
  // An empty blob, one exactly full segment, and several segments with a short last one.
  for (size_t n : {size_t{0}, size_t{65536}, size_t{200000}}) {
    auto plain = pattern(n, 7);
    auto blob = encrypt(plain);
    write(dir_ / "blob", blob);
    ASSERT_EQ(run("open", test_key(), dir_ / "blob", dir_ / "plain"), 0) << n;
    EXPECT_EQ(read(dir_ / "plain"), plain) << n;
  }
  // The independent reader refuses a blob cut at a segment boundary too.
  auto blob = encrypt(pattern(65536 * 2));
  // Keeps the header and the first segment, whose tag is intact but which was sealed without the
  // last flag.
  blob.resize(32 + 65552);
  write(dir_ / "cut", blob);
  EXPECT_NE(run("open", test_key(), dir_ / "cut", dir_ / "plain"), 0);
}

TEST_F(Dcb1Interop, WeOpenIndependentBlobs) {
  for (size_t n : {size_t{0}, size_t{65537}, size_t{131072}}) {
    auto plain = pattern(n, 3);
    write(dir_ / "plain", plain);
    ASSERT_EQ(run("seal", test_key(), dir_ / "plain", dir_ / "blob"), 0) << n;
    auto blob = read(dir_ / "blob");
    // Comparing sizes also checks how the other program splits the data: 131072 bytes must give
    // two segments and 131136 bytes, with no empty third segment.
    EXPECT_EQ(blob.size(), *dcb1_blob_size(n));
    auto back = decrypt_to_vec(test_key(), blob);
    ASSERT_TRUE(back) << n << ": " << back.error().to_string();
    EXPECT_EQ(*back, plain);
  }
}

}  // namespace
}  // namespace dovecask::core
