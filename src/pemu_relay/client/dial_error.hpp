// DialError: why the TCP connection below a relay connection (direct, or through an HTTP proxy) could not be
// made. Dns, Timeout and Io are transparent: they show their cause's message.
#pragma once

#include "base/error.hpp"
#include "pemu_dns/errors.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace pemu::relay::client {

enum class DialErrorKind {
  InvalidTargetPort,          // "Invalid target port"
  Dns,                        // transparent: the DnsError
  Timeout,                    // transparent: the timer's elapsed error
  Io,                         // transparent: the socket error
  InvalidUrl,                 // "Invalid URL: {url}"
  ProxyConnectInvalidStatus,  // "Failed proxy connection: {status}"
  ProxyInvalidUrl,            // "Invalid Proxy URL {proxy_url}"
  ProxyConnect,               // "failed to establish proxy connection", caused by the HTTP exchange's error
  ProxyInvalidTlsServername,  // "Invalid proxy TLS servername: {proxy_hostname}"
  ProxyInvalidTargetPort,     // "Invalid proxy target port"
};
std::string_view describe(DialErrorKind kind);

struct DialError : base::Error<DialErrorKind> {
  using Error::Error;
  using enum DialErrorKind;

  static DialError dns(pemu_dns::DnsError e);
  // The attempt limit passed (`after`: the limit).
  static DialError timeout(std::chrono::nanoseconds after);
  static DialError io(std::error_code ec);
  static DialError invalid_url(std::string_view url);
  static DialError proxy_connect_invalid_status(std::uint16_t status);
  static DialError proxy_invalid_url(std::string_view proxy_url);
  static DialError proxy_connect(base::AnyError source);
  static DialError proxy_invalid_tls_servername(std::string_view proxy_hostname);

  std::error_code io_error;      // Io
  std::uint16_t status = 0;      // ProxyConnectInvalidStatus
  const pemu_dns::DnsError* dns_error() const;  // Dns: the cause
};

}  // namespace pemu::relay::client
