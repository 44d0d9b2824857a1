// DialError's messages.
#include "pemu_relay/client/dial_error.hpp"

namespace pemu::relay::client {

// Turns each way a dial can fail into a DialError with its text and, for some kinds, data to act
// on. Factories either pass a finished message or wrap a cause; kinds without details are built
// from the kind alone and rely on the text here. The empty strings mark kinds that show their
// cause's message unprefixed.
std::string_view describe(DialErrorKind kind) {
  switch (kind) {
    case DialErrorKind::InvalidTargetPort: return "Invalid target port";
    case DialErrorKind::Dns:
    case DialErrorKind::Timeout:
    case DialErrorKind::Io: return "";  // transparent
    case DialErrorKind::InvalidUrl: return "Invalid URL";
    case DialErrorKind::ProxyConnectInvalidStatus: return "Failed proxy connection";
    case DialErrorKind::ProxyInvalidUrl: return "Invalid Proxy URL";
    case DialErrorKind::ProxyConnect: return "failed to establish proxy connection";
    case DialErrorKind::ProxyInvalidTlsServername: return "Invalid proxy TLS servername";
    case DialErrorKind::ProxyInvalidTargetPort: return "Invalid proxy target port";
  }
  // Reached just for a value outside the enumeration; without a default label, compilers can warn
  // when a new kind is not handled.
  return "dial failed";
}

DialError DialError::dns(pemu_dns::DnsError e) { return DialError(Dns, base::AnyError(std::move(e))); }

DialError DialError::timeout(std::chrono::nanoseconds after) {
  (void)after;
  return DialError(Timeout, base::AnyError("deadline has elapsed"));
}

DialError DialError::io(std::error_code ec) {
  DialError e(Io, base::AnyError(ec.message()));
  // Keeps the code beside its message, so callers can compare it without parsing text.
  e.io_error = ec;
  return e;
}

DialError DialError::invalid_url(std::string_view url) {
  return DialError(InvalidUrl, "Invalid URL: " + std::string(url));
}

DialError DialError::proxy_connect_invalid_status(std::uint16_t status) {
  DialError e(ProxyConnectInvalidStatus, "Failed proxy connection: " + std::to_string(status));
  e.status = status;
  return e;
}

DialError DialError::proxy_invalid_url(std::string_view proxy_url) {
  // No colon before the URL, unlike invalid_url.
  return DialError(ProxyInvalidUrl, "Invalid Proxy URL " + std::string(proxy_url));
}

DialError DialError::proxy_connect(base::AnyError source) { return DialError(ProxyConnect, std::move(source)); }

DialError DialError::proxy_invalid_tls_servername(std::string_view proxy_hostname) {
  return DialError(ProxyInvalidTlsServername, "Invalid proxy TLS servername: " + std::string(proxy_hostname));
}

const pemu_dns::DnsError* DialError::dns_error() const {
  // The inherited constructors allow a Dns error without a cause, so the kind alone does not
  // suffice.
  if (kind() != Dns || !cause()) return nullptr;
  return cause()->as<pemu_dns::DnsError>();
}

}  // namespace pemu::relay::client
