// The IP transports: one UDP socket per bind configuration (IPv4 or IPv6), held most specific network first, and
// the choice of the socket that sends to a destination.
#pragma once

#include "pemu/quic/udp/udp_socket.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace pemu::socket {

// One bind configuration: a network (address and prefix length) and a port; IPv6 also a scope id.
// `is_required`: a failure to bind it fails the endpoint's bind. `is_default`: its socket sends to destinations
// that no socket of the family claims.
struct IpConfig {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint8_t prefix_len = 0;        // 0..32 for IPv4, 0..128 for IPv6
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only
  bool is_required = false;
  bool is_default = false;

  static IpConfig v4(std::array<std::uint8_t, 4> ip, std::uint8_t prefix_len, std::uint16_t port, bool is_required,
                     bool is_default);
  static IpConfig v6_of(std::array<std::uint8_t, 16> ip, std::uint8_t prefix_len, std::uint32_t scope_id,
                        std::uint16_t port, bool is_required, bool is_default);

  pemu_base::SocketAddr bind_addr() const;
  // The network holds `ip` (prefix 0 holds every address of the family).
  bool contains(const pemu_base::IpAddr& ip) const;
  bool unspecified() const;
  friend bool operator==(const IpConfig&, const IpConfig&) = default;
};

// The sender choice over the sorted configurations of both families, without sockets.
class SenderTable {
 public:
  // Sorts each family by prefix length, longest first (stable).
  explicit SenderTable(std::vector<IpConfig> configs);

  // The configuration that sends to `to` from `source` (when given): the first whose network holds the destination
  // (or whose address is the source, or unspecified), else the family's default when its family fits.
  std::optional<IpConfig> choose(const pemu_base::SocketAddr& to,
                                 const std::optional<pemu_base::IpAddr>& source = std::nullopt) const;

  const std::vector<IpConfig>& v4() const { return v4_; }
  const std::vector<IpConfig>& v6() const { return v6_; }
  std::optional<std::size_t> default_v4() const { return default_v4_; }
  std::optional<std::size_t> default_v6() const { return default_v6_; }

 private:
  std::vector<IpConfig> v4_, v6_;
  std::optional<std::size_t> default_v4_, default_v6_;
};

struct IpTransport {
  IpConfig config;
  std::shared_ptr<quic::UdpSocket> socket;
  pemu_base::SocketAddr local;  // what the socket was bound to at bind (IPv4 as IPv4); a rebind may change it
};

// Opens one socket; tests swap it for one that fails.
using SocketOpener = std::function<std::expected<std::unique_ptr<quic::UdpSocket>, std::error_code>(const pemu_base::SocketAddr&)>;

class IpTransports {
 public:
  // Binds each configuration in order. A required one that fails fails the whole bind with its error; one that is
  // not required is logged ("ignoring non required bind failure: ...") and left out. Two bound defaults of one
  // family fail with "can only have a single IPv4 default transport" (IPv6 likewise).
  static std::expected<IpTransports, std::error_code> bind(std::span<const IpConfig> configs,
                                                           const SocketOpener& open = {});

  // The transport that sends to `to`; null when no socket fits (an IPv6 destination without an IPv6 socket).
  const IpTransport* choose(const pemu_base::SocketAddr& to) const;
  // Every transport, IPv4 first, each family most specific first.
  const std::vector<IpTransport>& all() const { return all_; }
  // What each socket is bound to now.
  std::vector<pemu_base::SocketAddr> local_addrs() const;

 private:
  std::vector<IpTransport> all_;
  std::optional<SenderTable> table_;
};

// The error of a failed bind whose text is ours ("can only have a single ... default transport").
std::error_code duplicate_default_error(bool v6);
std::string describe_bind_error(const std::error_code& ec);

// Conversions between the endpoint's socket addresses and the QUIC layer's (IPv6, IPv4 as v4-mapped).
quic::SocketAddr to_quic(const pemu_base::SocketAddr& a);
pemu_base::SocketAddr from_quic(const quic::SocketAddr& a);

}  // namespace pemu::socket
