// The relay handshake: message codecs, the signed challenge, the key-material header and the client sequence.
#include "pemu_relay/handshake.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/codec.hpp"
#include "base/crypto/blake3.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"

namespace pemu::relay::handshake {

namespace ed = base::crypto::ed25519;

// Encodes, decodes, signs and verifies the messages by which a client proves to a relay that it
// holds its key, and drives the client's side of the exchange. There are two proofs: a signature
// over a hash of the server's challenge, sent as a frame, and a signature over exported keying
// material, sent as a header value. The client sequence reads each message through `read_frame`,
// which admits only the types allowed at that point, then answers a challenge or ends with the
// verdict. Failures carry the frame type concerned where one is known.
std::string_view describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Websocket: return "WebSocket error";
    case ErrorKind::UnexpectedEnd: return "Handshake stream ended prematurely";
    case ErrorKind::FrameTypeError: return "frame type error";
    case ErrorKind::ServerDeniedAuth: return "The relay denied our authentication";
    case ErrorKind::UnexpectedFrameType: return "Unexpected tag";
    case ErrorKind::DeserializationError: return "Handshake failed while deserializing frame";
  }
  return "handshake error";
}

Error Error::websocket(base::AnyError source) { return Error(Websocket, std::move(source)); }

Error Error::frame_type(const relay::FrameTypeError& source) { return Error(FrameTypeError, std::string(source.message())); }

Error Error::denied(std::string reason) {
  // The text is built while `reason` still holds its value; the move into the field must stay
  // after it.
  Error e(ServerDeniedAuth, "The relay denied our authentication (" + reason + ")");
  e.reason = std::move(reason);
  return e;
}

Error Error::unexpected_type(FrameType got, std::span<const FrameType> expected) {
  Error e(UnexpectedFrameType,
          "Unexpected tag, got " + std::string(name(got)) + ", but expected one of " + names(expected));
  e.frame_type_got = got;
  // The span only borrows the caller's array, so the error keeps its own copy of the list.
  e.expected_types.assign(expected.begin(), expected.end());
  return e;
}

Error Error::deserialization(FrameType t, base::AnyError source) {
  Error e(DeserializationError, "Handshake failed while deserializing " + std::string(name(t)) + " frame",
          std::move(source));
  e.frame_type_got = t;
  return e;
}

// Both sides must call this with the same URL bytes, or both without one, for a signature to
// verify. Each form derives under its own context string, so a signature made for one does not
// pass as the other. The challenge has a fixed length, which keeps the boundary between it and the
// appended URL unambiguous.
std::array<std::uint8_t, 32> challenge_message(const Challenge& challenge,
                                               std::optional<std::string_view> bound_relay_url) {
  std::array<std::uint8_t, 32> out;
  if (!bound_relay_url) {
    base::crypto::blake3::derive_key(kChallengeContextV1, challenge, out);
    return out;
  }
  std::vector<std::uint8_t> material(challenge.begin(), challenge.end());
  material.insert(material.end(), bound_relay_url->begin(), bound_relay_url->end());
  base::crypto::blake3::derive_key(kChallengeContextV3, material, out);
  return out;
}

std::vector<std::uint8_t> ServerChallenge::to_frame() const {
  std::vector<std::uint8_t> out;
  write_frame_type(out, FrameType::ServerChallenge);
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

std::expected<ServerChallenge, Error> ServerChallenge::from_body(std::span<const std::uint8_t> body) {
  base::codec::Reader r(body);
  auto c = r.array<16>();
  if (!c) return std::unexpected(Error::deserialization(FrameType::ServerChallenge, c.error()));
  return ServerChallenge{*c};
}

ClientAuth ClientAuth::make(const SigningKey& key, const Challenge& challenge,
                            std::optional<std::string_view> bound_relay_url) {
  const auto message = challenge_message(challenge, bound_relay_url);
  return ClientAuth{key.public_key(), key.sign(message)};
}

std::vector<std::uint8_t> ClientAuth::to_frame() const {
  std::vector<std::uint8_t> out;
  // One byte of frame type, 32 of key, one of signature length and 64 of signature.
  out.reserve(98);
  write_frame_type(out, FrameType::ClientAuth);
  base::codec::Writer(out).raw(public_key).bytes(signature);
  return out;
}

std::expected<ClientAuth, Error> ClientAuth::from_body(std::span<const std::uint8_t> body) {
  auto fail = [](base::AnyError e) { return std::unexpected(Error::deserialization(FrameType::ClientAuth, e)); };
  base::codec::Reader r(body);
  auto key = r.array<32>();
  if (!key) return fail(key.error());
  auto sig = r.bytes(64);
  if (!sig) return fail(sig.error());
  // The copy below has no bound of its own, so the signature must have exactly the array's size by
  // then.
  if (sig->size() != 64) return fail(base::AnyError("signature is not 64 bytes"));
  ClientAuth a{*key, {}};
  std::copy(sig->begin(), sig->end(), a.signature.begin());
  return a;
}

// Recomputes the message from the verifier's own challenge and URL, so an answer to a different
// challenge fails.
bool ClientAuth::verify(const Challenge& challenge, std::optional<std::string_view> bound_relay_url) const {
  const auto message = challenge_message(challenge, bound_relay_url);
  return ed::verify_strict(public_key, message, signature);
}

std::string ClientAuth::debug_string() const {
  return "ClientAuth { public_key: " + base::to_hex(public_key) + ", signature: " + base::to_hex(signature) + " }";
}

std::vector<std::uint8_t> ServerDeniesAuth::to_frame() const {
  std::vector<std::uint8_t> out;
  write_frame_type(out, FrameType::ServerDeniesAuth);
  base::codec::Writer(out).str(reason);
  return out;
}

std::expected<ServerDeniesAuth, Error> ServerDeniesAuth::from_body(std::span<const std::uint8_t> body) {
  base::codec::Reader r(body);
  auto text = r.bytes();
  if (!text) return std::unexpected(Error::deserialization(FrameType::ServerDeniesAuth, text.error()));
  // The text ends up in the error message shown to the user of the client, so other bytes are
  // refused as a malformed frame.
  if (!base::is_valid_utf8(*text))
    return std::unexpected(
        Error::deserialization(FrameType::ServerDeniesAuth, base::AnyError("reason is not valid UTF-8")));
  return ServerDeniesAuth{std::string(reinterpret_cast<const char*>(text->data()), text->size())};
}

// Only the first 16 bytes of the exported material are signed. The rest travel in the clear beside
// the signature, so that the server can tell differing key material from a bad signature.
KeyMaterialClientAuth KeyMaterialClientAuth::make(const SigningKey& key,
                                                  std::span<const std::uint8_t, kKeyingMaterialLen> exported) {
  KeyMaterialClientAuth a;
  a.public_key = key.public_key();
  a.signature = key.sign(exported.first<16>());
  std::copy(exported.begin() + 16, exported.end(), a.key_material_suffix.begin());
  return a;
}

std::string KeyMaterialClientAuth::into_header_value() const {
  std::vector<std::uint8_t> raw;
  raw.reserve(113);
  base::codec::Writer(raw).raw(public_key).bytes(signature).raw(key_material_suffix);
  return base::to_base64(raw, base::Base64Alphabet::Url, base::Base64Padding::Without);
}

std::optional<KeyMaterialClientAuth> KeyMaterialClientAuth::from_header_value(std::string_view value) {
  // 113 bytes are 904 bits, which at 6 bits a character need 151 characters without padding. Any
  // other length is turned away before decoding.
  if (value.size() != 151) return std::nullopt;
  auto raw = base::from_base64(value, base::Base64Alphabet::Url, base::Base64Padding::Without);
  if (!raw || raw->size() != 113) return std::nullopt;
  base::codec::Reader r(*raw);
  auto key = r.array<32>();
  auto sig = r.bytes(64);
  if (!key || !sig || sig->size() != 64) return std::nullopt;
  auto suffix = r.array<16>();
  // Leftover bytes are refused, so the fields must account for the whole value.
  if (!suffix || !r.empty()) return std::nullopt;
  KeyMaterialClientAuth a;
  a.public_key = *key;
  std::copy(sig->begin(), sig->end(), a.signature.begin());
  a.key_material_suffix = *suffix;
  return a;
}

bool KeyMaterialClientAuth::verify(std::span<const std::uint8_t, kKeyingMaterialLen> exported) const {
  // The suffix is compared first, and a mismatch skips the signature check. The signature is then
  // verified against the verifier's own first 16 bytes, not against anything in the header.
  return base::ct_equal(exported.subspan<16>(), key_material_suffix) &&
         ed::verify_strict(public_key, exported.first<16>(), signature);
}

std::string KeyMaterialClientAuth::debug_string() const {
  return "KeyMaterialClientAuth { public_key: " + base::to_hex(public_key) +
         ", signature: <redacted>, key_material_suffix: <redacted> }";
}

// The returned body is a view into `message`, which must outlive it. It starts after the type's
// actual encoded length, so a type written in two bytes is skipped in full.
std::expected<std::pair<FrameType, std::span<const std::uint8_t>>, Error> read_frame(
    std::span<const std::uint8_t> message, std::span<const FrameType> expected_types) {
  auto t = read_frame_type(message);
  if (!t) return std::unexpected(Error::frame_type(t.error()));
  if (std::find(expected_types.begin(), expected_types.end(), t->type) == expected_types.end())
    return std::unexpected(Error::unexpected_type(t->type, expected_types));
  return std::pair{t->type, message.subspan(t->length)};
}

// Call this once per received message, in order. Before a challenge has been answered the server
// may also give its verdict directly; afterwards only a verdict is accepted, so a second challenge
// fails as an unexpected type. A denial is returned as an error, not as a finished step.
std::expected<ClientHandshake::Step, Error> ClientHandshake::on_message(std::span<const std::uint8_t> message) {
  static constexpr FrameType kFirst[] = {FrameType::ServerChallenge, FrameType::ServerConfirmsAuth,
                                         FrameType::ServerDeniesAuth};
  static constexpr FrameType kVerdict[] = {FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth};
  auto frame = answered_ ? read_frame(message, kVerdict) : read_frame(message, kFirst);
  if (!frame) return std::unexpected(frame.error());
  const auto [type, body] = *frame;
  switch (type) {
    case FrameType::ServerChallenge: {
      auto c = ServerChallenge::from_body(body);
      if (!c) return std::unexpected(c.error());
      // Set only once the challenge has parsed, so a malformed one leaves the state as it was.
      answered_ = true;
      std::optional<std::string_view> url;
      if (bound_relay_url_) url = *bound_relay_url_;
      return Step{ClientAuth::make(*key_, c->challenge, url).to_frame(), false};
    }
    // Nothing is left to send, and the flag marks the handshake as complete.
    case FrameType::ServerConfirmsAuth: return Step{std::nullopt, true};
    // Only ServerDeniesAuth can arrive here, because `read_frame` has already refused every type
    // outside the lists above. A type added to those lists needs its own case.
    default: {
      auto d = ServerDeniesAuth::from_body(body);
      if (!d) return std::unexpected(d.error());
      return std::unexpected(Error::denied(std::move(d->reason)));
    }
  }
}

}  // namespace pemu::relay::handshake
