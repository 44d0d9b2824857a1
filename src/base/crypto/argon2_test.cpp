// Argon2id against the argon2 command-line tool, and its parameter checks.
#include "base/crypto/argon2.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/testing/argon2_cli.hpp"
#include "base/encoding.hpp"

namespace base::crypto {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Argon2, MatchesCommandLineTool) {
  struct Case {
    std::string password;
    std::string salt;
    Argon2Params params;
  };
  // Params are memory in KiB, passes and lanes. The set covers both implementations: one lane with
  // a 16-byte salt goes to libsodium, the rest to libargon2. So {8, 1, 1} runs in libargon2 with
  // the 8-byte "somesalt" and in libsodium with "0123456789abcdef". {32, 1, 4} and {64, 1, 8} sit
  // exactly at the minimum of 8 KiB per lane.
  const Case cases[] = {
      {"password", "somesalt", {8, 1, 1}},
      {"pw", "saltsalt", {64, 2, 1}},
      {"four lanes", "0123456789abcdef", {32, 1, 4}},
      {"correct horse battery", "0123456789abcdef", {256, 3, 2}},
      {"x", "saltsaltsalt", {64, 1, 8}},
      {"123456", "sixteen-byte-slt", {1024, 2, 1}},
      {"one lane, 16-byte salt", "0123456789abcdef", {8, 1, 1}},
      {"one lane, 16-byte salt", "0123456789abcdef", {19456, 2, 1}},
      {"two lanes, 16-byte salt", "0123456789abcdef", {64, 3, 2}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 32> out{};
    ASSERT_TRUE(argon2id(c.params, bytes(c.password), bytes(c.salt), out).has_value()) << c.password;
    auto expected = base::testing::argon2_cli_hex(c.password, c.salt, c.params);
    ASSERT_TRUE(expected.has_value()) << "argon2 tool failed";
    EXPECT_EQ(to_hex(out), *expected) << "password '" << c.password << "' m=" << c.params.m_cost_kib
                                      << " t=" << c.params.t_cost << " p=" << c.params.p_cost;
  }
}

TEST(Argon2, DifferentInputsGiveDifferentKeys) {
  // b differs from a in one password character, c in the number of passes.
  std::array<uint8_t, 32> a{}, b{}, c{};
  ASSERT_TRUE(argon2id({64, 1, 1}, bytes("pw"), bytes("saltsalt"), a));
  ASSERT_TRUE(argon2id({64, 1, 1}, bytes("pX"), bytes("saltsalt"), b));
  ASSERT_TRUE(argon2id({64, 2, 1}, bytes("pw"), bytes("saltsalt"), c));
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
}

TEST(Argon2, RefusesParametersOutsideItsRange) {
  // Each entry breaks one rule: no passes, no lanes, 7 KiB where one lane needs 8, 15 where two
  // need 16, and nine lanes although 72 KiB would be enough for them.
  const Argon2Params bad[] = {{8, 0, 1}, {8, 1, 0}, {7, 1, 1}, {15, 1, 2}, {72, 1, 9}};
  for (const auto& p : bad) {
    std::array<uint8_t, 32> out;
    // The non-zero fill makes the check below show that argon2id itself cleared the buffer.
    out.fill(0xAA);
    auto r = argon2id(p, bytes("pw"), bytes("saltsalt"), out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Argon2Error::InvalidParams);
    EXPECT_EQ(out, (std::array<uint8_t, 32>{})) << "output must be zeroed on failure";
  }
  // 16 KiB is exactly the minimum for two lanes: the bound is inclusive.
  EXPECT_TRUE(argon2_params_valid({16, 1, 2}));
}

TEST(Argon2, RefusesShortSalt) {
  std::array<uint8_t, 32> out;
  // The costs are valid because they are checked before the salt, which at 7 bytes is one short.
  auto r = argon2id({8, 1, 1}, bytes("pw"), bytes("1234567"), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Argon2Error::SaltTooShort);
}

}  // namespace
}  // namespace base::crypto
