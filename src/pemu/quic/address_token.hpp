// Address-validation tokens (Retry and NEW_TOKEN) and stateless reset tokens.
//
// A token is a random 16-byte nonce (the 128-bit token nonce, little-endian) followed by the sealed form of
//   kind (1: Retry, 2: NEW_TOKEN) | issue time, ns, u64 big-endian | client IPv6 (16) | client port, u16 big-endian
//   | Retry only: original destination connection id length (1) and bytes (at most 20).
// The kind is inside the seal, so a NEW_TOKEN token never passes as a Retry token or the other way round; each
// kind has its own lifetime.
// A Retry token binds the client's full address (it comes back within a round trip); a NEW_TOKEN token its IP
// only (a later connection comes from another port).
#pragma once

#include "pemu/quic/token_key.hpp"
#include "pemu/quic/transport.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pemu::quic::tls {

enum class TokenKind : std::uint8_t { Retry = 1, NewToken = 2 };

inline constexpr std::size_t kTokenNonceLen = 16;
inline constexpr std::size_t kMaxCidLen = 20;

enum class TokenRefusal {
  Unopenable,       // too short, tampered with, or sealed by another key
  Malformed,        // opened but not of the layout above
  Expired,          // older than its lifetime, or issued in the future
  AddressMismatch,  // issued to another client address
};
std::string_view describe(TokenRefusal refusal);

// Time as ngtcp2 counts it: nanoseconds of a steady clock.
using Timestamp = std::uint64_t;

// Nothing when no token can be made (no randomness for the nonce, or no cipher): the caller then issues none.
std::optional<std::vector<std::uint8_t>> seal_retry_token(const TokenKey& key, const SocketAddr& client,
                                                          std::span<const std::uint8_t> original_dcid, Timestamp now);
std::optional<std::vector<std::uint8_t>> seal_new_token(const TokenKey& key, const SocketAddr& client, Timestamp now);

struct TokenLifetimes {
  std::chrono::nanoseconds retry;
  std::chrono::nanoseconds new_token;
};

struct OpenedToken {
  TokenKind kind;
  std::vector<std::uint8_t> original_dcid;  // Retry only
};

// A token from a client's Initial, of either kind, checked against the client's address and its kind's lifetime.
std::expected<OpenedToken, TokenRefusal> open_token(const TokenKey& key, std::span<const std::uint8_t> token,
                                                    const SocketAddr& client, Timestamp now,
                                                    const TokenLifetimes& lifetimes);

using StatelessResetToken = std::array<std::uint8_t, 16>;
// The first 16 bytes of the keyed BLAKE3 hash of the connection id.
StatelessResetToken stateless_reset_token(const HmacKey& key, std::span<const std::uint8_t> cid);

}  // namespace pemu::quic::tls
