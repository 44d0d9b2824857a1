// ChaCha20-Poly1305 (RFC 8439 section 2.8.2) and XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha, A.3.1).
#include "base/crypto/aead.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/testing/vectors.hpp"

namespace base::crypto {
namespace {

using base::testing::hex;

const std::string kPlain =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";
std::span<const uint8_t> plain_bytes() { return {reinterpret_cast<const uint8_t*>(kPlain.data()), kPlain.size()}; }
const auto kKey = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const auto kAad = hex("50515253c0c1c2c3c4c5c6c7");

// Runs one vector through Cipher: seals and compares with the expected bytes, opens the expected
// bytes rather than its own output, then checks the refusals. NonceSize must equal the decoded
// nonce's length, because the span is built from it.
template <class Cipher, size_t NonceSize>
void check_vector(std::string_view nonce_hex, std::string_view sealed_hex) {
  // One object serves all the calls below, which also shows that it keeps working after a failed
  // open.
  Cipher c;
  const auto nonce = hex(nonce_hex);
  const auto expected = hex(sealed_hex);
  std::span<const uint8_t, 32> key(kKey.data(), 32);
  std::span<const uint8_t, NonceSize> n(nonce.data(), NonceSize);
  std::vector<uint8_t> sealed(kPlain.size() + 16);
  ASSERT_TRUE(c.seal(key, n, kAad, plain_bytes(), sealed));
  EXPECT_EQ(to_hex(sealed), to_hex(expected));
  std::vector<uint8_t> opened(kPlain.size());
  ASSERT_TRUE(c.open(key, n, kAad, expected, opened));
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), plain_bytes().begin()));

  // Any changed byte of ciphertext, tag or associated data fails, and the output is wiped.
  for (size_t at : {size_t{0}, expected.size() / 2, expected.size() - 1}) {
    // With 114 + 16 = 130 bytes, the positions are 0 and 65 in the ciphertext and 129, the last
    // byte of the tag.
    auto bad = expected;
    bad[at] ^= 0x40;
    auto r = c.open(key, n, kAad, bad, opened);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().kind(), AeadErrorKind::Open);
    // The successful open above left plaintext in opened, so in the first round the zeros must
    // come from the failing call.
    EXPECT_EQ(std::count(opened.begin(), opened.end(), 0), static_cast<long>(opened.size()));
  }
  // The associated data is not carried in the sealed bytes, but the tag covers it, so one flipped
  // bit is enough to fail.
  auto bad_aad = kAad;
  bad_aad[0] ^= 1;
  EXPECT_FALSE(c.open(key, n, bad_aad, expected, opened));
  // 15 bytes cannot hold the 16-byte tag; open has to refuse before it subtracts, or the unsigned
  // length would wrap.
  EXPECT_FALSE(c.open(key, n, kAad, std::span(expected).first(15), std::span(opened).first(0)));
}

TEST(Aead, ChaCha20Poly1305Rfc8439) {
  check_vector<ChaCha20Poly1305, 12>(
      "070000004041424344454647",
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586"
      "cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(Aead, XChaCha20Poly1305DraftA31) {
  check_vector<XChaCha20Poly1305, 24>(
      "404142434445464748494a4b4c4d4e4f5051525354555657",
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615"
      "c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");
}

TEST(Aead, WrongOutputLengthIsRefused) {
  XChaCha20Poly1305 c;
  std::array<uint8_t, 24> nonce{};
  // The 114-byte plaintext needs 130 bytes of output, so 10 must be refused.
  std::vector<uint8_t> out(10);
  auto r = c.seal(std::span<const uint8_t, 32>(kKey.data(), 32), nonce, {}, plain_bytes(), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AeadError::Length);
}

}  // namespace
}  // namespace base::crypto
