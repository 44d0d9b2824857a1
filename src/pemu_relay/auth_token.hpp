// A relay's bearer token: held in zeroing memory, shown as "<redacted>" in every debug form, and turned into the
// "authorization" header value only when it makes a valid one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace pemu::relay {

enum class AuthTokenErrorKind { InvalidAuthToken };
std::string_view describe(AuthTokenErrorKind kind);
struct AuthTokenError : base::Error<AuthTokenErrorKind> {
  using Error::Error;
  using enum AuthTokenErrorKind;
};

class AuthToken {
 public:
  explicit AuthToken(std::string_view token);

  // "Bearer " and the token, or InvalidAuthToken when a byte could not stand in an HTTP header value.
  std::expected<base::SecretVec, AuthTokenError> bearer_header_value() const;

  // The token itself, for the one place that sends it.
  std::string_view expose() const {
    return {reinterpret_cast<const char*>(token_.data()), token_.size()};
  }

  // Never the token.
  static constexpr std::string_view kRedacted = "<redacted>";
  std::string_view debug_string() const { return kRedacted; }

  friend bool operator==(const AuthToken&, const AuthToken&) = default;

 private:
  base::SecretVec token_;
};

// The debug form of an optional token as a field: "auth_token: <redacted>" or "auth_token: None".
std::string auth_token_field(const AuthToken* token);

}  // namespace pemu::relay
