// Real transport addresses below the mapped ones: Addr (one remote: an IP socket address, a relay with an endpoint
// id, or a custom address) and FourTuple (one network path: its remote with the local side it is used from).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "pemu_base/endpoint_addr.hpp"
#include "pemu_base/key.hpp"
#include "pemu_base/path_selector.hpp"
#include "pemu_base/relay_url.hpp"

namespace pemu_base {

// An IP address without a port. IPv4 uses the first 4 bytes, the rest stays zero.
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};

  static IpAddr v4_of(std::array<uint8_t, 4> ip);
  static IpAddr v6_of(std::array<uint8_t, 16> ip);
  // "10.0.0.2", "2001:db8::1".
  std::string to_string() const;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

// A remote endpoint reached through one relay server: the relay case of Addr, and the key of a relay mapped
// address.
struct RelayAddr {
  RelayUrl url;
  EndpointId endpoint_id;
  friend bool operator==(const RelayAddr&, const RelayAddr&) = default;
  friend std::strong_ordering operator<=>(const RelayAddr& a, const RelayAddr& b) {
    if (auto c = a.url <=> b.url; c != 0) return c;
    return a.endpoint_id <=> b.endpoint_id;
  }
};

// Ip before Relay before Custom.
class Addr {
 public:
  using Value = std::variant<SocketAddr, RelayAddr, CustomAddr>;
  // The cases as given, nothing normalised.
  Addr(SocketAddr addr) : v_(addr) {}          // NOLINT: each case converts
  Addr(RelayAddr addr) : v_(std::move(addr)) {}  // NOLINT
  Addr(CustomAddr addr) : v_(std::move(addr)) {} // NOLINT
  Addr(RelayUrl url, EndpointId id) : v_(RelayAddr{std::move(url), id}) {}

  // The conversion every received UDP source goes through: IP and port only. An IPv4-mapped IPv6 address
  // (::ffff:a.b.c.d) becomes the IPv4 address; any other IPv6 address loses its flow information and scope id.
  static Addr from_socket_addr(const SocketAddr& addr);

  const Value& value() const { return v_; }
  const SocketAddr* ip() const { return std::get_if<SocketAddr>(&v_); }
  const RelayAddr* relay() const { return std::get_if<RelayAddr>(&v_); }
  const CustomAddr* custom() const { return std::get_if<CustomAddr>(&v_); }

  // "Ip(192.0.2.1:7)", "Relay(https://r.example/, 0102030405)", "Custom(CustomAddr { .. })".
  std::string debug() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  Value v_;
};

// The local side of a path as the remote-state code knows it.
struct LocalIp {
  std::optional<IpAddr> ip;
};
struct LocalRelay {
  RelayUrl url;
};
struct LocalCustom {
  std::optional<CustomAddr> addr;
};
using LocalTransportAddr = std::variant<LocalIp, LocalRelay, LocalCustom>;

// One network path. Two paths to one remote from different local addresses are different paths.
class FourTuple {
 public:
  struct Ip {
    SocketAddr remote;
    std::optional<IpAddr> local;
    friend auto operator<=>(const Ip&, const Ip&) = default;
  };
  struct Relay {
    RelayUrl url;
    EndpointId endpoint_id;
    friend bool operator==(const Relay&, const Relay&) = default;
  };
  struct Custom {
    CustomAddr remote;
    std::optional<CustomAddr> local;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  using Value = std::variant<Ip, Relay, Custom>;

  FourTuple(Ip p) : v_(std::move(p)) {}          // NOLINT: each case converts
  FourTuple(Relay p) : v_(std::move(p)) {}       // NOLINT
  FourTuple(Custom p) : v_(std::move(p)) {}      // NOLINT

  // The variant follows the remote; a local side of another kind is dropped, and a relay path has none.
  static FourTuple make(const Addr& remote, const LocalTransportAddr& local);

  const Value& value() const { return v_; }
  Addr remote() const;
  // The key of the path selector's bias table.
  TransportKind kind() const;

  // "Ip(192.0.2.1:7)", "Ip(10.0.0.2->192.0.2.1:7)", "Relay(<url>, <short id>)", "Custom(<remote>)",
  // "Custom(<local>-><remote>)".
  std::string to_string() const;
  // "Ip { remote: 192.0.2.1:7, local: Some(10.0.0.2) }", "Relay { url: RelayUrl(..), endpoint_id: PublicKey(..) }",
  // "Custom { remote: CustomAddr { .. }, local: None }".
  std::string debug() const;

  friend bool operator==(const FourTuple&, const FourTuple&) = default;

 private:
  Value v_;
};

// Hashes for the address types used as hash-map keys.
size_t hash_value(const SocketAddr& a);
size_t hash_value(const CustomAddr& a);
size_t hash_value(const RelayUrl& u);
size_t hash_value(const RelayAddr& a);
size_t hash_value(const Addr& a);
size_t hash_value(const FourTuple& p);

}  // namespace pemu_base

#define PEMU_BASE_STD_HASH(T)                                                           \
  template <>                                                                           \
  struct std::hash<T> {                                                                 \
    size_t operator()(const T& v) const noexcept { return pemu_base::hash_value(v); } \
  };
PEMU_BASE_STD_HASH(pemu_base::SocketAddr)
PEMU_BASE_STD_HASH(pemu_base::CustomAddr)
PEMU_BASE_STD_HASH(pemu_base::RelayUrl)
PEMU_BASE_STD_HASH(pemu_base::RelayAddr)
PEMU_BASE_STD_HASH(pemu_base::Addr)
PEMU_BASE_STD_HASH(pemu_base::FourTuple)
#undef PEMU_BASE_STD_HASH
