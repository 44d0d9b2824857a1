// Resolver error messages.
#include "pemu_dns/errors.hpp"

namespace pemu_dns {

// Gives each error kind its fixed message and builds the DnsErrors that carry more than a kind.
// The returns after the switches are reached only by a value outside the listed cases.
std::string_view describe(DnsErrorKind kind) {
  switch (kind) {
    case DnsErrorKind::Timeout: return "Request timed out";
    case DnsErrorKind::NoResponse: return "No response";
    case DnsErrorKind::ResolveBoth: return "Resolve failed";
    case DnsErrorKind::MissingHost: return "Missing host";
    case DnsErrorKind::Resolve: return "Failed to resolve";
    case DnsErrorKind::InvalidResponse: return "Invalid DNS response: not a query for _pemu.z32encodedpubkey";
    case DnsErrorKind::NxDomain: return "Domain name does not exist (NXDOMAIN)";
  }
  return "DNS error";
}

DnsError DnsError::resolve_both(DnsError v4, DnsError v6) {
  // The message is composed before the next line moves v4 and v6 away; swapping the two would read
  // moved-from errors.
  DnsError e(ResolveBoth, "Resolve failed, IPv4: " + std::string(v4.message()) + ", IPv6: " + std::string(v6.message()));
  // Copies of the error share this one immutable pair.
  e.both = std::make_shared<const std::pair<DnsError, DnsError>>(std::move(v4), std::move(v6));
  return e;
}

DnsError DnsError::resolve(std::string library_error) {
  // The text goes in as an AnyError, making it the cause rather than the message.
  return DnsError(Resolve, base::AnyError(std::move(library_error)));
}

std::string_view describe(LookupErrorKind kind) {
  switch (kind) {
    case LookupErrorKind::ParseError: return "Malformed txt from lookup";
    case LookupErrorKind::LookupFailed: return "Failed to resolve TXT record";
  }
  return "lookup error";
}

}  // namespace pemu_dns
