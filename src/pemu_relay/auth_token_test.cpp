// Relay bearer tokens: never in a debug form, and only valid header values leave as "Bearer" headers.
#include "pemu_relay/auth_token.hpp"

#include <gtest/gtest.h>

namespace pemu::relay {
namespace {

TEST(AuthToken, DebugFormsNeverShowTheToken) {
  const AuthToken token("s3cr3t-relay-token");
  EXPECT_EQ(token.debug_string(), "<redacted>");
  EXPECT_EQ(auth_token_field(&token), "auth_token: <redacted>");
  EXPECT_EQ(auth_token_field(nullptr), "auth_token: None");
  EXPECT_EQ(token.expose(), "s3cr3t-relay-token");
}

TEST(AuthToken, BearerHeaderOnlyForValidHeaderValues) {
  struct Case {
    std::string_view token;
    bool valid;
  };
  const Case cases[] = {
      {"abc.DEF-123_~+/=", true}, {"with space\tand tab", true}, {"", true},
      {"line\r\nX-Injected: 1", false}, {std::string_view("nul\0byte", 8), false}, {"del\x7f", false}, {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token));
    auto v = AuthToken(c.token).bearer_header_value();
    ASSERT_EQ(v.has_value(), c.valid);
    if (v) {
      const std::string_view text(reinterpret_cast<const char*>(v->data()), v->size());
      EXPECT_EQ(text, "Bearer " + std::string(c.token));
    } else {
      EXPECT_EQ(v.error().message(), "Authorization token set to a string that is not a valid HTTP header value");
    }
  }
}

}  // namespace
}  // namespace pemu::relay
