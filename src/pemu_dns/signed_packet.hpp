// Signed packets: an endpoint's TXT records in a small DNS message, stamped with a time in microseconds and
// signed with the endpoint's Ed25519 key. Layout: key (32), signature (64), timestamp (8, big-endian), message.
#pragma once

#include "base/error.hpp"
#include "pemu_base/key.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pemu_dns {

inline constexpr std::size_t kPacketHeaderLen = 104;
inline constexpr std::size_t kMaxPacketLen = 1104;
inline constexpr std::size_t kMaxBuiltMessageLen = 1000;

enum class SignedPacketBuildErrorKind { PacketTooLarge, DnsError, SystemTimeBeforeEpoch };
std::string_view describe(SignedPacketBuildErrorKind kind);
struct SignedPacketBuildError : base::Error<SignedPacketBuildErrorKind> {
  using Error::Error;
  using enum SignedPacketBuildErrorKind;
  // PacketTooLarge: "DNS packet too large: {len} bytes (max 1000)".
  static SignedPacketBuildError too_large(std::size_t len);
};

enum class SignedPacketVerifyErrorKind { TooShort, TooLarge, SignatureError, DnsError, InvalidKey };
std::string_view describe(SignedPacketVerifyErrorKind kind);
struct SignedPacketVerifyError : base::Error<SignedPacketVerifyErrorKind> {
  using Error::Error;
  using enum SignedPacketVerifyErrorKind;
};

// `name` made absolute under `origin`: "_pemu" gives "_pemu.<origin>", "_pemu.<origin>." gives
// "_pemu.<origin>", "@", "" and "a.@" give the origin.
std::string normalize_name(std::string_view origin, std::string_view name);

// The BEP 44 form the signature covers: "3:seqi<timestamp>e1:v<len>:<message>".
std::vector<std::uint8_t> signable_bytes(std::uint64_t timestamp, std::span<const std::uint8_t> message);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class SignedPacket {
 public:
  // One TXT record per text under normalize_name(<z32 id>, name), class IN, the given TTL; stamped with the
  // next process-wide timestamp (strictly increasing, at least the wall clock's microseconds). Nothing is
  // consumed from the timestamp sequence when building fails.
  static std::expected<SignedPacket, SignedPacketBuildError> from_txt_strings(const pemu_base::SecretKey& key,
                                                                              std::string_view name,
                                                                              std::span<const std::string> texts,
                                                                              std::uint32_t ttl,
                                                                              const WallClock& clock = {});
  // Verifies length, key, signature and that the message parses; keeps a copy of the bytes.
  static std::expected<SignedPacket, SignedPacketVerifyError> from_bytes(std::span<const std::uint8_t> bytes);
  static std::expected<SignedPacket, SignedPacketVerifyError> from_relay_payload(const pemu_base::PublicKey& key,
                                                                                 std::span<const std::uint8_t> payload);

  std::span<const std::uint8_t> to_relay_payload() const { return std::span(bytes_).subspan(32); }
  std::span<const std::uint8_t> as_bytes() const { return bytes_; }
  const pemu_base::PublicKey& public_key() const { return key_; }
  std::uint64_t timestamp() const;
  std::span<const std::uint8_t> message() const { return std::span(bytes_).subspan(kPacketHeaderLen); }
  // Texts of the TXT records under `name` (normalized under the key's z32 text), character strings joined;
  // records that are not valid UTF-8 are left out; nothing when the message does not parse.
  std::vector<std::string> txt_records(std::string_view name) const;

  friend bool operator==(const SignedPacket& a, const SignedPacket& b) { return a.bytes_ == b.bytes_; }

 private:
  SignedPacket(pemu_base::PublicKey key, std::vector<std::uint8_t> bytes) : key_(key), bytes_(std::move(bytes)) {}
  pemu_base::PublicKey key_;
  std::vector<std::uint8_t> bytes_;
};

// The process-wide last timestamp given to a built packet (0 before the first).
std::uint64_t last_timestamp();

}  // namespace pemu_dns
