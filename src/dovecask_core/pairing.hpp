// Pairing a new device: the six-digit code, SPAKE2 over it, the session keys and the confirmation tags.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/spake2.hpp"
#include "base/error.hpp"
#include "dovecask_core/keys.hpp"
#include "dovecask_core/sealing.hpp"

namespace dovecask::core {

enum class PairingErrorKind { Random, Key, BadCode, InvalidMessage, CodeMismatch };
std::string_view describe(PairingErrorKind kind);
// Random carries the random source's error and Key the KeyError (shown unchanged); BadCode the code length.
struct PairingError : base::Error<PairingErrorKind> {
  using Error::Error;
  using enum PairingErrorKind;
  static PairingError bad_code(size_t length);
  size_t code_length = 0;
};

inline constexpr size_t kPairingCodeDigits = 6;
inline constexpr std::string_view kLabelConfirmNewDevice = "dovecask/v1/pair/confirm/new-device";
inline constexpr std::string_view kLabelConfirmExistingDevice = "dovecask/v1/pair/confirm/existing-device";
inline constexpr std::string_view kLabelRequestMac = "dovecask/v1/pair/request-mac";
inline constexpr std::string_view kLabelPairContext = "dovecask/v1/pair/context";

// Exactly six ASCII digits, leading zeros kept.
class PairingCode {
 public:
  // A uniformly drawn code: 4 random bytes big-endian, redrawn while >= 4,294,000,000, then mod 1,000,000.
  static std::expected<PairingCode, PairingError> generate();
  // The code of one 32-bit draw, or nothing when the draw is rejected.
  static std::optional<PairingCode> from_draw(uint32_t n);
  // Removes every '-' and ' '; what remains must be six ASCII digits.
  static std::expected<PairingCode, PairingError> parse(std::string_view text);

  std::string_view as_str() const { return {digits_.data(), digits_.size()}; }
  friend std::ostream& operator<<(std::ostream& os, const PairingCode& c) { return os << c.as_str(); }
  friend bool operator==(const PairingCode&, const PairingCode&) = default;

 private:
  std::array<char, kPairingCodeDigits> digits_{};
};

// Confirmation sides: an index into the two confirmation keys.
enum class ConfirmSide : uint8_t { NewDevice = 0, ExistingDevice = 1 };

// The keys both devices derive from one exchange, each zeroed when released.
class SessionKeys {
 public:
  static constexpr size_t kTagBytes = 32;
  using Tag = std::array<uint8_t, kTagBytes>;

  // Derives the four keys from the first 32 bytes of the exchange's shared key.
  static std::expected<SessionKeys, PairingError> derive(std::span<const uint8_t, 32> shared);

  // HMAC-SHA256 under the side's confirmation key over "confirm".
  Tag confirmation(ConfirmSide side) const;
  // CodeMismatch unless the tag is exactly the side's confirmation (constant-time comparison).
  std::expected<void, PairingError> verify_confirmation(ConfirmSide side, std::span<const uint8_t> tag) const;
  // HMAC-SHA256 under the request MAC key over the serialised request.
  std::expected<Tag, PairingError> request_tag(const PairingRequest& request) const;
  std::expected<void, PairingError> verify_request(const PairingRequest& request, std::span<const uint8_t> tag) const;

  const SecretBytes& confirm_new_device() const { return confirm_new_device_; }
  const SecretBytes& confirm_existing_device() const { return confirm_existing_device_; }
  const SecretBytes& request_mac() const { return request_mac_; }
  // The session-bound value the pairing protocol binds into the sealed bundle; equal on both devices.
  const SecretBytes& context() const { return context_; }

 private:
  SessionKeys(SecretBytes a, SecretBytes b, SecretBytes c, SecretBytes d)
      : confirm_new_device_(std::move(a)),
        confirm_existing_device_(std::move(b)),
        request_mac_(std::move(c)),
        context_(std::move(d)) {}
  SecretBytes confirm_new_device_;
  SecretBytes confirm_existing_device_;
  SecretBytes request_mac_;
  SecretBytes context_;
};

// One side of a SPAKE2 exchange over the pairing code, with its outbound message.
class Pake {
 public:
  // Side A (side_b false) is the new device, side B the existing one; both pass the new device's key as id_a
  // and the existing device's as id_b.
  static std::expected<Pake, PairingError> start(const PairingCode& code, bool side_b,
                                                 std::span<const uint8_t, 32> id_a, std::span<const uint8_t, 32> id_b);
  // The bytes to send to the peer.
  std::span<const uint8_t> message() const { return exchange_.message(); }
  // Consumes the state. A malformed peer message is InvalidMessage; a wrong code is not detected here: both
  // sides get keys, but different ones.
  static std::expected<SessionKeys, PairingError> finish(Pake pake, std::span<const uint8_t> peer_message);

 private:
  explicit Pake(base::crypto::spake2::Exchange exchange) : exchange_(std::move(exchange)) {}
  base::crypto::spake2::Exchange exchange_;
};

// An HMAC-SHA256 state over the data under the key; the caller adds more and finishes it.
std::unique_ptr<base::crypto::HmacSha256> mac(std::span<const uint8_t, 32> key, std::span<const uint8_t> data);

}  // namespace dovecask::core
