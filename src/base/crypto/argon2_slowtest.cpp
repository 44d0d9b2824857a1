// Argon2id at the recovery cost set (64 MiB, 3 passes, 1 lane) against the argon2 command-line tool.
#include <gtest/gtest.h>

#include "base/crypto/argon2.hpp"
#include "base/encoding.hpp"
#include "base/testing/argon2_cli.hpp"

namespace base::crypto {
namespace {

TEST(Argon2Slow, RecoveryCostsMatchCommandLineTool) {
  const Argon2Params params{65536, 3, 1};
  const std::string password = "481516", salt = "0123456789abcdef";
  std::array<uint8_t, 32> out{};
  ASSERT_TRUE(argon2id(params, {reinterpret_cast<const uint8_t*>(password.data()), password.size()},
                       {reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}, out));
  auto expected = base::testing::argon2_cli_hex(password, salt, params);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(to_hex(out), *expected);
}

}  // namespace
}  // namespace base::crypto
