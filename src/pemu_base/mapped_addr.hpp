// Mapped addresses: synthetic IPv6 addresses in fd15:70a:510b::/48 that stand for a remote endpoint, a relay
// path or a custom-transport address wherever the QUIC layer wants a UDP address.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/endian.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/endpoint_addr.hpp"

namespace pemu_base {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// The unique-local /48 every mapped address lies in, and the one port their socket addresses carry.
inline constexpr std::array<std::uint8_t, 6> kMappedPrefix = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
inline constexpr std::uint16_t kMappedPort = 12345;

// The subnet (bytes 6 and 7, big-endian) of each kind; 2 is unused.
enum class MappedKind : std::uint16_t { EndpointId = 0, Relay = 1, Custom = 3 };

// The RFC 5952 text of an IPv6 address.
std::string ipv6_to_string(const Ipv6Bytes& ip);

// What a relay or custom transport reports as its local address: fd15:70a:510b:0:ffff:ffff:ffff:ffff port 12345.
inline constexpr SocketAddr kPlaceholderLocalAddr = {
    true,
    {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kMappedPort, 0, 0};

enum class MappedAddrErrorKind { NotMapped };
std::string_view describe(MappedAddrErrorKind kind);
// An address that is not of the asked kind: IPv4, outside the prefix, or another subnet.
struct EndpointIdMappedAddrError : base::Error<MappedAddrErrorKind> {
  using Error::Error;
  using enum MappedAddrErrorKind;
};

template <MappedKind Kind>
class MappedAddr {
 public:
  static constexpr std::uint16_t kSubnet = static_cast<std::uint16_t>(Kind);

  // A fresh address of the kind: prefix, subnet, 8 random bytes. Consults no table.
  static std::expected<MappedAddr, base::random::RandomError> generate() {
    Ipv6Bytes ip = base_bytes();
    if (auto r = base::random::fill(std::span<std::uint8_t>(ip).subspan(8)); !r) return std::unexpected(r.error());
    return MappedAddr(ip);
  }

  // Recognises an address of this kind among IP address bytes (4 for IPv4, 16 for IPv6).
  static std::expected<MappedAddr, EndpointIdMappedAddrError> try_from(std::span<const std::uint8_t> ip) {
    if (ip.size() != 16 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin()) ||
        base::endian::load_be<std::uint16_t>(ip.data() + 6) != kSubnet)
      return std::unexpected(EndpointIdMappedAddrError(MappedAddrErrorKind::NotMapped));
    Ipv6Bytes b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return MappedAddr(b);
  }
  static std::expected<MappedAddr, EndpointIdMappedAddrError> try_from(const IpAddr& ip) {
    return try_from(std::span<const std::uint8_t>(ip.ip.data(), ip.v6 ? 16 : 4));
  }

  const Ipv6Bytes& ip() const { return ip_; }
  // The form handed to the QUIC layer: port 12345, flow information 0, scope id 0.
  SocketAddr socket_addr() const { return SocketAddr::v6_of(ip_, kMappedPort); }
  std::string debug_string() const;

  friend bool operator==(const MappedAddr&, const MappedAddr&) = default;

  struct Hash {
    // The last 8 bytes are ours and random.
    std::size_t operator()(const MappedAddr& a) const { return base::endian::load_le<std::uint64_t>(a.ip_.data() + 8); }
  };

 private:
  explicit MappedAddr(const Ipv6Bytes& ip) : ip_(ip) {}
  static Ipv6Bytes base_bytes() {
    Ipv6Bytes ip{};
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin());
    base::endian::store_be<std::uint16_t>(ip.data() + 6, kSubnet);
    return ip;
  }
  Ipv6Bytes ip_;
};

using EndpointIdMappedAddr = MappedAddr<MappedKind::EndpointId>;
using RelayMappedAddr = MappedAddr<MappedKind::Relay>;
using CustomMappedAddr = MappedAddr<MappedKind::Custom>;

std::string_view kind_name(MappedKind kind);

template <MappedKind Kind>
std::string MappedAddr<Kind>::debug_string() const {
  return std::string(kind_name(Kind)) + "(" + ipv6_to_string(ip_) + ")";
}

}  // namespace pemu_base
