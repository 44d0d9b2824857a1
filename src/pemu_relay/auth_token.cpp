// Relay bearer tokens.
#include "pemu_relay/auth_token.hpp"

#include <algorithm>

namespace pemu::relay {

std::string_view describe(AuthTokenErrorKind) {
  return "Authorization token set to a string that is not a valid HTTP header value";
}

AuthToken::AuthToken(std::string_view token)
    : token_(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())) {}

std::expected<base::SecretVec, AuthTokenError> AuthToken::bearer_header_value() const {
  // A header value holds visible ASCII, spaces and tabs; anything else (line breaks above all) is refused.
  const bool valid = std::all_of(token_.bytes().begin(), token_.bytes().end(), [](std::uint8_t b) {
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
  if (!valid) return std::unexpected(AuthTokenError(AuthTokenError::InvalidAuthToken));
  constexpr std::string_view kPrefix = "Bearer ";
  base::SecretVec out(kPrefix.size() + token_.size());
  std::copy(kPrefix.begin(), kPrefix.end(), out.data());
  std::copy(token_.bytes().begin(), token_.bytes().end(), out.data() + kPrefix.size());
  return out;
}

std::string auth_token_field(const AuthToken* token) {
  return std::string("auth_token: ") + (token ? std::string(AuthToken::kRedacted) : std::string("None"));
}

}  // namespace pemu::relay
