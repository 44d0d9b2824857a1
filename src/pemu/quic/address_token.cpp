// Sealing and opening Retry and NEW_TOKEN tokens; stateless reset tokens from the HMAC key.
#include "pemu/quic/address_token.hpp"

#include "base/endian.hpp"

#include <algorithm>

namespace pemu::quic::tls {

namespace {

// An address token carries what is needed to check it, so opening one takes only the key and no
// record of its issue. The seal functions build a payload, and seal_token seals it in place and
// puts the random nonce in front. open_token reverses this, then checks kind, length, age and
// address in that order. The fixed part is 27 bytes: kind, issue time, IP address and port.
// Stateless reset tokens are separate and come from the HMAC key and a connection ID alone.
constexpr std::size_t kFixedLen = 1 + 8 + 16 + 2;

std::optional<std::vector<std::uint8_t>> seal_token(const TokenKey& key, std::vector<std::uint8_t> payload) {
  const auto nonce_bytes = base::random::array<kTokenNonceLen>();
  if (!nonce_bytes) return std::nullopt;
  // The first eight bytes form the low half and the next eight the high half, so bytes 01 00 ...
  // 00 give nonce 1. open_token must assemble it the same way or no token opens.
  const TokenNonce nonce = (TokenNonce{base::endian::load_le<std::uint64_t>(nonce_bytes->data() + 8)} << 64) |
                           base::endian::load_le<std::uint64_t>(nonce_bytes->data());
  if (!key.seal(nonce, payload)) return std::nullopt;
  std::vector<std::uint8_t> token(nonce_bytes->begin(), nonce_bytes->end());
  token.insert(token.end(), payload.begin(), payload.end());
  return token;
}

// Layout by offset: kind at 0, issue time at 1 to 8, IP at 9 to 24, port at 25 and 26. open_token
// reads the same offsets, so both must change together.
std::vector<std::uint8_t> fixed_part(TokenKind kind, const SocketAddr& client, Timestamp now) {
  std::vector<std::uint8_t> p(kFixedLen);
  p[0] = static_cast<std::uint8_t>(kind);
  base::endian::store_be<std::uint64_t>(p.data() + 1, now);
  std::copy(client.ip.begin(), client.ip.end(), p.begin() + 9);
  base::endian::store_be<std::uint16_t>(p.data() + 25, client.port);
  return p;
}

}  // namespace

std::string_view describe(TokenRefusal refusal) {
  switch (refusal) {
    case TokenRefusal::Unopenable: return "the token does not open under this endpoint's key";
    case TokenRefusal::Malformed: return "the token's contents are malformed";
    case TokenRefusal::Expired: return "the token has expired";
    case TokenRefusal::AddressMismatch: return "the token was issued to another address";
  }
  return "unknown token refusal";
}

std::optional<std::vector<std::uint8_t>> seal_retry_token(const TokenKey& key, const SocketAddr& client,
                                                          std::span<const std::uint8_t> original_dcid, Timestamp now) {
  if (original_dcid.size() > kMaxCidLen) return std::nullopt;
  auto payload = fixed_part(TokenKind::Retry, client, now);
  // An 8-byte ID makes a payload of 27 + 1 + 8 = 36 bytes. An empty ID still writes its zero
  // length byte, which open_token requires.
  payload.push_back(static_cast<std::uint8_t>(original_dcid.size()));
  payload.insert(payload.end(), original_dcid.begin(), original_dcid.end());
  return seal_token(key, std::move(payload));
}

std::optional<std::vector<std::uint8_t>> seal_new_token(const TokenKey& key, const SocketAddr& client, Timestamp now) {
  return seal_token(key, fixed_part(TokenKind::NewToken, client, now));
}

std::expected<OpenedToken, TokenRefusal> open_token(const TokenKey& key, std::span<const std::uint8_t> token,
                                                    const SocketAddr& client, Timestamp now,
                                                    const TokenLifetimes& lifetimes) {
  // Also keeps the two nonce reads below inside the token.
  if (token.size() < kTokenNonceLen + kTokenOverhead) return std::unexpected(TokenRefusal::Unopenable);
  const TokenNonce nonce = (TokenNonce{base::endian::load_le<std::uint64_t>(token.data() + 8)} << 64) |
                           base::endian::load_le<std::uint64_t>(token.data());
  std::vector<std::uint8_t> buf(token.begin() + kTokenNonceLen, token.end());
  const auto data = key.open(nonce, buf);
  if (!data) return std::unexpected(TokenRefusal::Unopenable);
  if (data->size() < kFixedLen) return std::unexpected(TokenRefusal::Malformed);
  const std::uint8_t kind = (*data)[0];
  if (kind != static_cast<std::uint8_t>(TokenKind::Retry) && kind != static_cast<std::uint8_t>(TokenKind::NewToken)) {
    return std::unexpected(TokenRefusal::Malformed);
  }
  const bool retry = kind == static_cast<std::uint8_t>(TokenKind::Retry);
  const auto rest = data->subspan(kFixedLen);
  OpenedToken opened{static_cast<TokenKind>(kind), {}};
  if (retry) {
    // The emptiness test must come first, as rest[0] is read next. The size must match exactly: a
    // length byte of 8 needs 9 bytes in rest, and trailing bytes are refused.
    if (rest.empty() || rest[0] > kMaxCidLen || rest.size() != 1u + rest[0]) {
      return std::unexpected(TokenRefusal::Malformed);
    }
    // Copied out, because buf ends with this call.
    opened.original_dcid.assign(rest.begin() + 1, rest.end());
  } else if (!rest.empty()) {
    return std::unexpected(TokenRefusal::Malformed);
  }
  const Timestamp issued = base::endian::load_be<std::uint64_t>(data->data() + 1);
  const auto lifetime = static_cast<std::uint64_t>((retry ? lifetimes.retry : lifetimes.new_token).count());
  // An issue time ahead of now counts as expired, and testing it first keeps the subtraction from
  // going below zero. A token whose age equals its lifetime still passes.
  if (issued > now || now - issued > lifetime) return std::unexpected(TokenRefusal::Expired);
  // A Retry token comes back within a round trip, from the same port; a NEW_TOKEN token from the same host.
  const bool ip_equal = std::equal(client.ip.begin(), client.ip.end(), data->begin() + 9);
  const bool port_equal = base::endian::load_be<std::uint16_t>(data->data() + 25) == client.port;
  if (!ip_equal || (retry && !port_equal)) return std::unexpected(TokenRefusal::AddressMismatch);
  return opened;
}

// The same key and ID give the same token each time, so it can be computed again without stored
// state. The tag is cut to the token's length.
StatelessResetToken stateless_reset_token(const HmacKey& key, std::span<const std::uint8_t> cid) {
  const auto tag = key.sign(cid);
  StatelessResetToken out;
  std::copy_n(tag.begin(), out.size(), out.begin());
  return out;
}

}  // namespace pemu::quic::tls
