// What a gossip peer advertises about itself in its peer data: its relay server and its direct socket
// addresses, with the byte form peers exchange and the conversions from and to endpoint addresses.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>

#include "base/codec.hpp"
#include "pemu_base/endpoint_addr.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_gossip/proto/message.hpp"

namespace pemu_gossip::net {

// The most direct addresses a decoded record may carry; a larger count is refused before any is read.
inline constexpr size_t kMaxDirectAddresses = 32;

struct AddrInfo {
  std::optional<pemu_base::RelayUrl> relay_url;
  // IPv4 before IPv6, then by octets, then by port.
  std::set<pemu_base::SocketAddr> direct_addresses;

  // The first relay URL of the address set and all its IP addresses; custom addresses are dropped.
  static AddrInfo from_endpoint_addr(const pemu_base::EndpointAddr& addr);
  // The id with each direct address, then the relay URL.
  pemu_base::EndpointAddr to_endpoint_addr(const pemu_base::PublicKey& id) const;
  // "AddrInfo { relay_url: .., direct_addresses: {..} }"
  std::string debug() const;

  // The record's bytes, in full (no size limit applied).
  void encode(base::codec::Writer& w) const;
  // Bytes after the last address are not read.
  static base::codec::Result<AddrInfo> decode(base::codec::Reader& r);

  friend bool operator==(const AddrInfo&, const AddrInfo&) = default;
};

// Our own peer data, built to stay within the size peers accept: at most kMaxDirectAddresses addresses, and
// addresses dropped from the end (then the relay URL) while the bytes exceed proto::kMaxPeerDataSize.
proto::PeerData encode_peer_data(const AddrInfo& info);
// Zero bytes are the empty record.
base::codec::Result<AddrInfo> decode_peer_data(std::span<const uint8_t> data);

}  // namespace pemu_gossip::net
