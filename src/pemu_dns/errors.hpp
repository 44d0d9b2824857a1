// Errors of the DNS resolver: DnsError (one lookup), LookupError (an endpoint record lookup) and StaggeredError
// (every attempt of a staggered lookup failed).
#pragma once

#include "base/error.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pemu_dns {

enum class DnsErrorKind { Timeout, NoResponse, ResolveBoth, MissingHost, Resolve, InvalidResponse, NxDomain };
std::string_view describe(DnsErrorKind kind);

struct DnsError : base::Error<DnsErrorKind> {
  using Error::Error;
  using enum DnsErrorKind;
  // "Resolve failed, IPv4: <v4 message>, IPv6: <v6 message>"; both errors kept.
  static DnsError resolve_both(DnsError v4, DnsError v6);
  // Resolve, caused by the resolver library's error text.
  static DnsError resolve(std::string library_error);
  const DnsError* ipv4() const { return both ? &both->first : nullptr; }
  const DnsError* ipv6() const { return both ? &both->second : nullptr; }
  std::shared_ptr<const std::pair<DnsError, DnsError>> both;
};

// ParseError: "Malformed txt from lookup" (cause: the attribute ParseError); LookupFailed: "Failed to resolve TXT
// record" (cause: the DnsError).
enum class LookupErrorKind { ParseError, LookupFailed };
std::string_view describe(LookupErrorKind kind);
struct LookupError : base::Error<LookupErrorKind> {
  using Error::Error;
  using enum LookupErrorKind;
};

// Every attempt's error in the order they failed: "no calls succeeded: [" + their messages + "]".
template <class E>
struct StaggeredError {
  std::vector<E> errors;
  std::string message() const {
    std::string out = "no calls succeeded: [";
    for (const auto& e : errors) out += e.message();
    out += "]";
    return out;
  }
  const base::AnyError* cause() const { return nullptr; }
  std::string to_string() const { return message(); }
};

}  // namespace pemu_dns
