// The relay handshake on the client's side: its four messages, the signed challenge, the key-material header,
// and the client's sequence as a state machine over received messages.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto/ed25519.hpp"
#include "base/error.hpp"
#include "pemu_relay/endpoint_id.hpp"
#include "pemu_relay/frame_type.hpp"

namespace pemu::relay::handshake {

using Signature = std::array<std::uint8_t, 64>;
using Challenge = std::array<std::uint8_t, 16>;
using SigningKey = base::crypto::ed25519::SigningKey;

inline constexpr std::string_view kClientAuthHeader = "x-pemu-relay-client-auth-v1";
inline constexpr std::string_view kKeyingMaterialLabel = "pemu-relay handshake v1";
inline constexpr std::size_t kKeyingMaterialLen = 32;
inline constexpr std::string_view kChallengeContextV1 = "pemu-relay handshake v1 challenge signature";
inline constexpr std::string_view kChallengeContextV3 = "pemu-relay handshake v3 challenge signature";

enum class ErrorKind { Websocket, UnexpectedEnd, FrameTypeError, ServerDeniedAuth, UnexpectedFrameType,
                       DeserializationError };
std::string_view describe(ErrorKind kind);

struct Error : base::Error<ErrorKind> {
  using base::Error<ErrorKind>::Error;
  using enum ErrorKind;

  static Error websocket(base::AnyError source);
  static Error frame_type(const relay::FrameTypeError& source);
  static Error denied(std::string reason);
  static Error unexpected_type(FrameType got, std::span<const FrameType> expected);
  static Error deserialization(FrameType t, base::AnyError source);

  std::optional<FrameType> frame_type_got;  // UnexpectedFrameType, DeserializationError
  std::vector<FrameType> expected_types;    // UnexpectedFrameType
  std::string reason;                       // ServerDeniedAuth
};

// The 32 bytes the client signs for a challenge: without a bound relay URL (versions 1 and 2) they depend on the
// challenge alone; with one (version 3) on the challenge followed by the URL's canonical text.
std::array<std::uint8_t, 32> challenge_message(const Challenge& challenge,
                                               std::optional<std::string_view> bound_relay_url);

struct ServerChallenge {
  Challenge challenge{};
  // Frame type 0 and the 16 bytes.
  std::vector<std::uint8_t> to_frame() const;
  // At least 16 bytes; further bytes are ignored.
  static std::expected<ServerChallenge, Error> from_body(std::span<const std::uint8_t> body);
};

struct ClientAuth {
  EndpointIdBytes public_key{};
  Signature signature{};

  static ClientAuth make(const SigningKey& key, const Challenge& challenge,
                         std::optional<std::string_view> bound_relay_url);
  // The 98-byte frame: 0x01, the key, 0x40, the signature.
  std::vector<std::uint8_t> to_frame() const;
  // The relay's side: the 97-byte body; a count other than 64 is refused.
  static std::expected<ClientAuth, Error> from_body(std::span<const std::uint8_t> body);
  // The relay's side: whether the signature answers this challenge for this relay URL.
  bool verify(const Challenge& challenge, std::optional<std::string_view> bound_relay_url) const;
  std::string debug_string() const;
  friend bool operator==(const ClientAuth&, const ClientAuth&) = default;
};

struct ServerDeniesAuth {
  std::string reason;
  std::vector<std::uint8_t> to_frame() const;
  // A compact-serialisation string (count, then UTF-8 bytes); further bytes are ignored.
  static std::expected<ServerDeniesAuth, Error> from_body(std::span<const std::uint8_t> body);
};

// The proof sent in the upgrade request's header: a signature over the first half of 32 bytes exported from the
// TLS session (label kKeyingMaterialLabel, context the public key), and the second half as it is.
struct KeyMaterialClientAuth {
  EndpointIdBytes public_key{};
  Signature signature{};
  std::array<std::uint8_t, 16> key_material_suffix{};

  static KeyMaterialClientAuth make(const SigningKey& key,
                                    std::span<const std::uint8_t, kKeyingMaterialLen> exported);
  // The 113 serialised bytes as 151 characters of unpadded base64url.
  std::string into_header_value() const;
  // The relay's side of the header (strict base64url, exactly 113 bytes with a count of 64).
  static std::optional<KeyMaterialClientAuth> from_header_value(std::string_view value);
  bool verify(std::span<const std::uint8_t, kKeyingMaterialLen> exported) const;
  // The exported key material stays out of the debug form.
  std::string debug_string() const;
  friend bool operator==(const KeyMaterialClientAuth&, const KeyMaterialClientAuth&) = default;
};

// The frame type of a received handshake message, checked against the expected ones, and its body.
std::expected<std::pair<FrameType, std::span<const std::uint8_t>>, Error> read_frame(
    std::span<const std::uint8_t> message, std::span<const FrameType> expected_types);

// The client's sequence: wait for a challenge or a verdict; answer a challenge once; wait for the verdict.
// The caller feeds every received binary message and sends what a step asks for.
class ClientHandshake {
 public:
  // `key` must outlive the handshake. `bound_relay_url` is given only on a version-3 connection.
  ClientHandshake(const SigningKey& key, std::optional<std::string> bound_relay_url)
      : key_(&key), bound_relay_url_(std::move(bound_relay_url)) {}

  struct Step {
    std::optional<std::vector<std::uint8_t>> send;  // a frame to send before reading on
    bool done = false;                              // the relay confirmed
  };
  std::expected<Step, Error> on_message(std::span<const std::uint8_t> message);
  // The stream ended before a verdict.
  static Error on_end() { return Error(Error::UnexpectedEnd); }

 private:
  const SigningKey* key_;
  std::optional<std::string> bound_relay_url_;
  bool answered_ = false;
};

}  // namespace pemu::relay::handshake
