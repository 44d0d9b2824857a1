// The TLS identity of an endpoint: its Ed25519 key as the one raw public key (SubjectPublicKeyInfo) it presents,
// the server name that carries the dialled key, and the checks each side applies to the key the peer presents.
#pragma once

#include "pemu/quic/remote_id.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pemu::quic::tls {

// The DER SubjectPublicKeyInfo of an Ed25519 key: these 12 bytes, then the 32 key bytes.
inline constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr std::size_t kSpkiLen = kSpkiPrefix.size() + 32;
using Spki = std::array<std::uint8_t, kSpkiLen>;

// The one TLS signature scheme offered and accepted: ed25519.
inline constexpr std::uint16_t kSignatureSchemeEd25519 = 0x0807;

Spki spki_from_key(const RemoteId& key);
// The key of a 44-byte Ed25519 SubjectPublicKeyInfo; nothing for any other length or prefix. The key itself is
// not checked here.
std::optional<RemoteId> key_from_spki(std::span<const std::uint8_t> spki);

namespace name {
inline constexpr std::string_view kSuffix = ".pemu.invalid";
inline constexpr std::size_t kLen = 52 + kSuffix.size();

// Lower-case unpadded base32hex of the key, then the suffix: 65 characters.
std::string encode(const RemoteId& key);
// Exactly "<52 base32hex symbols, any case>.pemu.invalid" (the suffix byte-exact, no trailing dot) naming a
// valid Ed25519 key; nothing otherwise.
std::optional<RemoteId> decode(std::string_view text);
}  // namespace name

// Why a peer's certificates were refused.
enum class CertificateRefusal {
  NoCertificate,    // the peer presented none
  UnknownIssuer,    // more than one certificate, or not the key the dialler expects
  NotValidForName,  // the dialler's server name names no key
  BadEncoding,      // not an Ed25519 SubjectPublicKeyInfo
  InvalidKey,       // not a valid Ed25519 key (off the curve, non-canonical or of small order)
};
std::string_view describe(CertificateRefusal refusal);

// The dialler's check: the server must present exactly the key named by the server name it dialled.
std::expected<RemoteId, CertificateRefusal> check_server_certificates(
    std::span<const std::span<const std::uint8_t>> certificates, std::string_view server_name);
// The acceptor's check: any one valid Ed25519 raw key; it is the remote's id.
std::expected<RemoteId, CertificateRefusal> check_client_certificates(
    std::span<const std::span<const std::uint8_t>> certificates);

}  // namespace pemu::quic::tls
