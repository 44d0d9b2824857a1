// Mapped addresses: text forms and socket-address conversion.
#include "pemu_net/mapped_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace pemu::net {

// Gives mapped addresses and their kinds a text form and converts an IPv6 socket address to the
// system's sockaddr_in6.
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
  if (inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) == nullptr) return "?";
  return buf;
}

sockaddr_in6 SocketAddrV6::to_sockaddr() const {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  // Port and flow info are converted to network byte order, the scope id stays in host order, and
  // the address bytes are copied as they stand.
  sa.sin6_port = htons(port);
  sa.sin6_flowinfo = htonl(flowinfo);
  sa.sin6_scope_id = scope_id;
  std::memcpy(&sa.sin6_addr, ip.data(), 16);
  return sa;
}

}  // namespace pemu::net
