// Peer address data.
#include "pemu_gossip/net/addr_info.hpp"

#include <iterator>

namespace pemu_gossip::net {

using base::codec::CodecError;

// Converts a peer's advertised addresses between endpoint address, record and bytes. The byte form
// is a presence flag with the relay URL if there is one, a count, and then a family variant, 4 or
// 16 octets and a varint port per address. Decoding stops at the first bad field and returns its
// error, not a partial record. Encoding for peers trims a copy until its counted size fits, and
// only then writes it.
AddrInfo AddrInfo::from_endpoint_addr(const pemu_base::EndpointAddr& addr) {
  AddrInfo info;
  for (const auto& t : addr.addrs()) {
    if (const auto* r = t.relay(); r && !info.relay_url) info.relay_url = *r;
    if (const auto* ip = t.ip()) info.direct_addresses.insert(*ip);
  }
  return info;
}

pemu_base::EndpointAddr AddrInfo::to_endpoint_addr(const pemu_base::PublicKey& id) const {
  pemu_base::EndpointAddr addr(id);
  for (const auto& a : direct_addresses) addr = std::move(addr).with_ip_addr(a);
  if (relay_url) addr = std::move(addr).with_relay_url(*relay_url);
  return addr;
}

std::string AddrInfo::debug() const {
  std::string s = "AddrInfo { relay_url: ";
  s += relay_url ? "Some(" + relay_url->debug() + ")" : "None";
  s += ", direct_addresses: {";
  bool first = true;
  for (const auto& a : direct_addresses) {
    if (!first) s += ", ";
    first = false;
    s += a.to_string();
  }
  return s + "} }";
}

void AddrInfo::encode(base::codec::Writer& w) const {
  w.boolean(relay_url.has_value());
  if (relay_url) relay_url->encode(w);
  w.varint(direct_addresses.size());
  // Walking the set gives the addresses in sorted order, so equal records produce equal bytes.
  for (const auto& a : direct_addresses) {
    w.variant(a.v6 ? 1 : 0);
    w.raw(std::span(a.ip).first(a.v6 ? 16 : 4));
    w.varint(a.port);
  }
}

base::codec::Result<AddrInfo> AddrInfo::decode(base::codec::Reader& r) {
  AddrInfo info;
  auto present = r.boolean();
  if (!present) return std::unexpected(present.error());
  if (*present) {
    auto url = pemu_base::RelayUrl::decode(r);
    if (!url) return std::unexpected(url.error());
    info.relay_url = std::move(*url);
  }
  // An address takes at least six bytes: its variant, four octets, a port.
  auto n = r.count(6);
  if (!n) return std::unexpected(n.error());
  if (*n > kMaxDirectAddresses) return std::unexpected(CodecError::LengthTooLarge);
  for (size_t i = 0; i < *n; ++i) {
    auto v = r.variant(2);
    if (!v) return std::unexpected(v.error());
    pemu_base::SocketAddr a;
    a.v6 = *v == 1;
    auto octets = r.raw(a.v6 ? 16 : 4);
    if (!octets) return std::unexpected(octets.error());
    std::copy(octets->begin(), octets->end(), a.ip.begin());
    auto port = r.varint16();
    if (!port) return std::unexpected(port.error());
    a.port = *port;
    // Repeated addresses collapse in the set, so the record may end up with fewer than *n.
    info.direct_addresses.insert(a);
  }
  return info;
}

proto::PeerData encode_peer_data(const AddrInfo& info) {
  AddrInfo fit = info;
  // The set's last address is its greatest, so IPv6 addresses go before IPv4 ones. The set must
  // not be empty here.
  auto drop_last = [&] { fit.direct_addresses.erase(std::prev(fit.direct_addresses.end())); };
  // Encodes into a counting writer, so the figure includes the count's own varint and is exact
  // after each drop.
  auto size = [&] {
    auto w = base::codec::Writer::counter();
    fit.encode(w);
    return w.counted();
  };
  auto shrink = [&] {
    while (fit.direct_addresses.size() > kMaxDirectAddresses) drop_last();
    while (size() > proto::kMaxPeerDataSize && !fit.direct_addresses.empty()) drop_last();
  };
  shrink();
  if (size() > proto::kMaxPeerDataSize) {
    // Only a relay URL this long is left: the record goes without it.
    fit.relay_url.reset();
    // The first pass emptied the set trying to make room for the URL. With the URL gone the
    // addresses are taken afresh from info and trimmed again.
    fit.direct_addresses = info.direct_addresses;
    shrink();
  }
  base::codec::Writer w;
  fit.encode(w);
  return proto::PeerData{proto::Bytes(w.take())};
}

base::codec::Result<AddrInfo> decode_peer_data(std::span<const uint8_t> data) {
  if (data.empty()) return AddrInfo{};
  base::codec::Reader r(data);
  return AddrInfo::decode(r);
}

}  // namespace pemu_gossip::net
