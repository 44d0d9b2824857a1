// Between the QUIC layer's view of a network path (mapped socket addresses) and the socket's real ones.
#pragma once

#include <optional>

#include "pemu_base/addr.hpp"
#include "pemu_base/mapped_addrs.hpp"

namespace pemu::socket::remote_map {

// How the QUIC layer names a path: the remote socket address it sends to, and the local IP when it knows one.
struct QuicPath {
  pemu_base::SocketAddr remote;
  std::optional<pemu_base::IpAddr> local_ip;
  friend bool operator==(const QuicPath&, const QuicPath&) = default;
};

// The real transport address behind a socket address the QUIC layer used. None (with an error line) for an
// endpoint-id mapped address, which stands for a remote and not a path, and for relay or custom mapped addresses
// the maps never gave out.
std::optional<pemu_base::Addr> to_transport_addr(const pemu_base::SocketAddr& addr,
                                                 const pemu_base::RelayAddrMap& relay_addrs,
                                                 const pemu_base::CustomAddrMap& custom_addrs);

// The QUIC layer's name for a path; relay and custom addresses get their mapped address (made if absent). None
// only when a map is full of pinned entries or the random source fails.
std::optional<QuicPath> to_mapped_tuple(const pemu_base::MappedAddrs& maps, const pemu_base::FourTuple& path);

// The reverse, for paths the QUIC layer reports.
std::optional<pemu_base::FourTuple> to_transport_tuple(const pemu_base::MappedAddrs& maps, const QuicPath& path);

}  // namespace pemu::socket::remote_map
