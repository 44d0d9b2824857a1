// Mapped addresses: text forms.
#include "pemu_base/mapped_addr.hpp"

#include <arpa/inet.h>

namespace pemu_base {

// Gives text for the mapped address error, the kinds and the IPv6 bytes; the header's debug_string
// joins the last two.
std::string_view describe(MappedAddrErrorKind) { return "not a mapped address"; }

std::string_view kind_name(MappedKind kind) {
  switch (kind) {
    case MappedKind::EndpointId: return "EndpointIdMappedAddr";
    case MappedKind::Relay: return "RelayMappedAddr";
    case MappedKind::Custom: return "CustomMappedAddr";
  }
  return "MappedAddr";
}

std::string ipv6_to_string(const Ipv6Bytes& ip) {
  char buf[INET6_ADDRSTRLEN];
  // INET6_ADDRSTRLEN counts the terminating NUL, so the longest text fits.
  if (inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) == nullptr) return "?";
  return buf;
}

}  // namespace pemu_base
