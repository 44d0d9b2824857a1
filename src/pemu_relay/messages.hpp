// Relay frames after the handshake: what the client sends and receives, their encoding and strict decoding.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "pemu_relay/datagrams.hpp"
#include "pemu_relay/endpoint_id.hpp"
#include "pemu_relay/frame_type.hpp"
#include "pemu_relay/key_cache.hpp"
#include "pemu_relay/protocol_version.hpp"

namespace pemu::relay {

// Largest body (everything after the frame type) a received frame may have, and largest whole datagram frame
// a connection sends.
inline constexpr std::size_t kMaxPacketSize = 65'536;

// The relay's status report, one byte on the wire.
struct Status {
  enum class Kind { Healthy, SameEndpointIdConnected, RateLimited, Unknown };
  std::uint8_t code = 0;

  static Status from_code(std::uint8_t c) { return Status{c}; }
  Kind kind() const;
  std::string to_string() const;
  friend bool operator==(const Status&, const Status&) = default;
};

struct Ping {
  std::array<std::uint8_t, 8> payload{};
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  std::array<std::uint8_t, 8> payload{};
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct ClientDatagrams {
  EndpointIdBytes dst_endpoint_id{};
  Datagrams datagrams;
  friend bool operator==(const ClientDatagrams&, const ClientDatagrams&) = default;
};
using ClientToRelayMsg = std::variant<ClientDatagrams, Ping, Pong>;

struct RelayDatagrams {
  EndpointIdBytes remote_endpoint_id{};
  Datagrams datagrams;
  friend bool operator==(const RelayDatagrams&, const RelayDatagrams&) = default;
};
struct EndpointGone {
  EndpointIdBytes endpoint_id{};
  friend bool operator==(const EndpointGone&, const EndpointGone&) = default;
};
struct Restarting {
  std::chrono::milliseconds reconnect_in{0};
  std::chrono::milliseconds try_for{0};
  friend bool operator==(const Restarting&, const Restarting&) = default;
};
struct Health {
  std::string problem;
  friend bool operator==(const Health&, const Health&) = default;
};
using RelayToClientMsg = std::variant<RelayDatagrams, EndpointGone, Status, Restarting, Ping, Pong, Health>;


// The frame, sized exactly. Never fails; the size limit of sent frames is the connection's.
std::vector<std::uint8_t> to_bytes(const ClientToRelayMsg& msg);
// The relay's side of the same encoding (for relay fixtures and round-trip checks).
std::vector<std::uint8_t> to_bytes(const RelayToClientMsg& msg);

// Decodes one received frame. Datagram payloads are slices of `frame`; endpoint ids go through `keys`.
std::expected<RelayToClientMsg, proto::Error> relay_to_client_from_bytes(const SharedBytes& frame,
                                                                         const KeyCache& keys,
                                                                         ProtocolVersion version);
// The relay's side: decodes a frame a client sent (types 4, 5, 9, 10), under the same size rule.
std::expected<ClientToRelayMsg, proto::Error> client_to_relay_from_bytes(const SharedBytes& frame,
                                                                         const KeyCache& keys);

}  // namespace pemu::relay
