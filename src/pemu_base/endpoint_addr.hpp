// Endpoint addresses: an endpoint id with the transport addresses it is reached by (relay URLs, IP socket
// addresses, custom-transport addresses), with their order, text and serialised forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "pemu_base/key.hpp"
#include "pemu_base/relay_url.hpp"

namespace pemu_base {

// An IPv4 or IPv6 socket address. IPv4 orders before IPv6; IPv4 by address then port; IPv6 by address, port,
// flow label, scope id.
struct SocketAddr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes, the rest stays zero
  uint16_t port = 0;
  uint32_t flowinfo = 0;  // IPv6 only
  uint32_t scope_id = 0;  // IPv6 only

  static SocketAddr v4_of(std::array<uint8_t, 4> ip, uint16_t port);
  static SocketAddr v6_of(std::array<uint8_t, 16> ip, uint16_t port, uint32_t flowinfo = 0, uint32_t scope_id = 0);
  // "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80" (a numeric scope id): what to_string writes; nullopt otherwise.
  static std::optional<SocketAddr> parse(std::string_view text);
  // "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80".
  std::string to_string() const;
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

// A custom transport's address bytes: inline up to 30 bytes, on the heap beyond. The storage follows the length
// and shows in the order: every inline value before every heap value; inline values by length, then bytes.
class CustomAddrBytes {
 public:
  static constexpr size_t kInlineCapacity = 30;
  static CustomAddrBytes copy_from_slice(std::span<const uint8_t> bytes);
  std::span<const uint8_t> as_bytes() const;
  bool is_inline() const { return !heap_; }
  // "[01ff]"; alternate: "Inline[01ff]" or "Heap[...]".
  std::string debug() const;
  std::string debug_alt() const;
  friend std::strong_ordering operator<=>(const CustomAddrBytes& a, const CustomAddrBytes& b);
  friend bool operator==(const CustomAddrBytes& a, const CustomAddrBytes& b) { return (a <=> b) == 0; }

 private:
  bool heap_ = false;
  uint8_t len_ = 0;
  std::array<uint8_t, kInlineCapacity> inline_{};
  std::vector<uint8_t> heap_bytes_;
};

enum class CustomAddrParseError { MissingSeparator, InvalidId, InvalidData };

struct CustomAddr {
  uint64_t id = 0;
  CustomAddrBytes data;

  // "<id in lower hex>_<data in lower hex>", e.g. "2a_01ff".
  std::string to_string() const;
  static std::expected<CustomAddr, CustomAddrParseError> parse(std::string_view text);
  // "CustomAddr { id: 42, data: [01ff] }"
  std::string debug() const;
  friend auto operator<=>(const CustomAddr&, const CustomAddr&) = default;
};

// Relay (tag 0) before Ip (tag 1) before Custom (tag 2).
class TransportAddr {
 public:
  using Value = std::variant<RelayUrl, SocketAddr, CustomAddr>;
  TransportAddr(RelayUrl url) : v_(std::move(url)) {}          // NOLINT: each case converts
  TransportAddr(SocketAddr addr) : v_(addr) {}                 // NOLINT
  TransportAddr(CustomAddr addr) : v_(std::move(addr)) {}      // NOLINT

  const Value& value() const { return v_; }
  const RelayUrl* relay() const { return std::get_if<RelayUrl>(&v_); }
  const SocketAddr* ip() const { return std::get_if<SocketAddr>(&v_); }
  const CustomAddr* custom() const { return std::get_if<CustomAddr>(&v_); }
  // "Relay(<url>)", "Ip(1.2.3.4:80)", "Custom(CustomAddr { .. })".
  std::string debug() const;

  void encode(base::codec::Writer& w) const;
  static base::codec::Result<TransportAddr> decode(base::codec::Reader& r);

  friend std::strong_ordering operator<=>(const TransportAddr& a, const TransportAddr& b);
  friend bool operator==(const TransportAddr& a, const TransportAddr& b) { return (a <=> b) == 0; }

 private:
  Value v_;
};

// The most transport addresses a decoded endpoint address may carry: a count beyond it is refused before any
// address is read (an endpoint has a handful; a stranger's bytes must not size our work).
inline constexpr size_t kMaxTransportAddrs = 64;

class EndpointAddr {
 public:
  explicit EndpointAddr(PublicKey id) : id_(id) {}
  EndpointAddr(PublicKey id, std::span<const TransportAddr> addrs) : id_(id), addrs_(addrs.begin(), addrs.end()) {}

  EndpointAddr with_ip_addr(SocketAddr addr) &&;
  EndpointAddr with_relay_url(RelayUrl url) &&;
  EndpointAddr& add(TransportAddr addr) {
    addrs_.insert(std::move(addr));
    return *this;
  }

  const PublicKey& id() const { return id_; }
  const std::set<TransportAddr>& addrs() const { return addrs_; }
  std::vector<RelayUrl> relay_urls() const;
  std::vector<SocketAddr> ip_addrs() const;
  // "EndpointAddr { id: PublicKey(..), addrs: {..} }"
  std::string debug() const;

  // The 32 key bytes, a varint count, each address in set order. Decoding refuses a count above
  // kMaxTransportAddrs (LengthTooLarge).
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<EndpointAddr> decode(base::codec::Reader& r);

  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;

 private:
  PublicKey id_;
  std::set<TransportAddr> addrs_;
};

}  // namespace pemu_base
