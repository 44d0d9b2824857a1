// HMAC-SHA256 (RFC 4231 cases 1-7) and HKDF-SHA256 (RFC 5869 cases 1-3).
#include "base/crypto/hash.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/testing/vectors.hpp"

namespace base::crypto {
namespace {

using base::testing::hex;
// Checks the hash, HMAC and HKDF functions against fixed answers, comparing lowercase hex text.
// The ascii and repeat helpers build the byte inputs for tables of cases, and loops run each case.
// Where there are two routes to a result, one-shot against incremental HMAC and separate extract
// and expand against hkdf, both are run and must agree. The output limit is tested on both sides
// of its edge.
std::vector<uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

TEST(Hmac, Rfc4231) {
  struct Case {
    const char* name;
    std::vector<uint8_t> key, data;
    std::string mac;  // case 5 gives only the first 128 bits
  };
  // Cases 6 and 7 use 131-byte keys, longer than SHA-256's 64-byte block, so they cover the path
  // where HMAC hashes the key first.
  const Case cases[] = {
      {"1", repeat(0x0b, 20), ascii("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", ascii("Jefe"), ascii("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", repeat(0x0c, 20), ascii("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeat(0xaa, 131), ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       ascii("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
             "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string mac = to_hex(hmac_sha256(c.key, c.data));
    // Comparing only as many digits as the case lists lets the shortened answer of case 5, 32 hex
    // digits, share the loop with the full 64-digit ones.
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac) << "case " << c.name;
    // The incremental form over two parts gives the same MAC.
    HmacSha256 h(c.key);
    // An odd length puts the extra byte in the second part; the 8 bytes of case 1 split into 4 and
    // 4.
    const size_t half = c.data.size() / 2;
    h.update(std::span(c.data).first(half)).update(std::span(c.data).subspan(half));
    EXPECT_EQ(to_hex(h.finish()), mac) << "case " << c.name;
  }
}

TEST(Hkdf, Rfc5869) {
  std::vector<uint8_t> ikm2(80), salt2(80), info2(80);
  // The three inputs are consecutive runs: ikm2 is 0x00 to 0x4f, salt2 0x60 to 0xaf and info2 0xb0
  // to 0xff, so the last sum just fits a byte.
  for (size_t i = 0; i < 80; ++i) {
    ikm2[i] = static_cast<uint8_t>(i);
    salt2[i] = static_cast<uint8_t>(0x60 + i);
    info2[i] = static_cast<uint8_t>(0xb0 + i);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> ikm, salt, info;
    std::string prk, okm;
  };
  // Case 2 asks for 82 bytes and so needs three blocks, the last cut to 18. Case 3 has an empty
  // salt, which exercises the zero-salt default in hkdf_extract.
  const Case cases[] = {
      {"1", repeat(0x0b, 22), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", ikm2, salt2, info2, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3", repeat(0x0b, 22), {}, {}, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk.bytes()), c.prk) << "case " << c.name;
    // Two hex digits make one byte, and the size of okm is what tells hkdf_expand how much to
    // produce.
    std::vector<uint8_t> okm(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_expand(prk.bytes(), c.info, okm)) << "case " << c.name;
    EXPECT_EQ(to_hex(okm), c.okm) << "case " << c.name;
    std::vector<uint8_t> again(okm.size());
    ASSERT_TRUE(hkdf(c.salt, c.ikm, c.info, again));
    EXPECT_EQ(again, okm);
  }
}

TEST(Hkdf, OutputLimit) {
  auto prk = hkdf_extract({}, repeat(1, 32));
  // 8160 bytes is the longest accepted output and 8161 the shortest refused one.
  std::vector<uint8_t> max(255 * 32), over(255 * 32 + 1);
  EXPECT_TRUE(hkdf_expand(prk.bytes(), {}, max));
  auto r = hkdf_expand(prk.bytes(), {}, over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HkdfError::OutputTooLong);
}

TEST(Sha, KnownDigests) {
  auto abc = ascii("abc");
  EXPECT_EQ(to_hex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha512(abc)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
            "ce80e2a9ac94fa54ca49f");
}

}  // namespace
}  // namespace base::crypto
