// The relay handshake: message bytes, the signed challenge per version, the header form and the client sequence.
#include "pemu_relay/handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/codec.hpp"
#include "base/crypto/blake3.hpp"
#include "base/encoding.hpp"
#include "pemu_relay/testing/keys.hpp"

namespace pemu::relay::handshake {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ed = base::crypto::ed25519;

// Sixteen equal bytes, so challenges built from different numbers differ at each position and a
// test can rebuild one from its number alone.
Challenge challenge(std::uint8_t v) {
  Challenge c;
  c.fill(v);
  return c;
}

// The offsets follow from the layout: type at 0, public key at 1 to 32, signature count at 33,
// signature at 34 to 97, so 1 + 32 + 1 + 64 = 98.
TEST(RelayHandshake, ClientAuthIs98BytesAndVerifiesOnlyForItsChallenge) {
  const auto key = testing::signing_key(7);
  const ClientAuth auth = ClientAuth::make(key, challenge(1), std::nullopt);
  const Bytes frame = auth.to_frame();
  ASSERT_EQ(frame.size(), 98u);
  EXPECT_EQ(frame[0], 0x01);
  EXPECT_TRUE(std::equal(key.public_key().begin(), key.public_key().end(), frame.begin() + 1));
  EXPECT_EQ(frame[33], 0x40);
  EXPECT_TRUE(std::equal(auth.signature.begin(), auth.signature.end(), frame.begin() + 34));

  // The decoder takes the body without the type byte, so the frame is cut by one and 97 bytes go
  // in.
  auto back = ClientAuth::from_body(std::span(frame).subspan(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, auth);
  EXPECT_TRUE(auth.verify(challenge(1), std::nullopt));
  EXPECT_FALSE(auth.verify(challenge(2), std::nullopt));
  // An answer made without a URL must fail when a URL is given: the context string changes and the
  // URL bytes join the derived material.
  EXPECT_FALSE(auth.verify(challenge(1), std::string_view("https://relay.example/")));
}

// The expected digests are derived here from context strings written out in full, not from the
// header's constants, so an edit to a constant fails this test instead of silently changing what
// is signed.
TEST(RelayHandshake, SignedMessageIsTheDerivedKeyOfTheChallengeAndForVersion3TheUrl) {
  const Challenge c = challenge(0x11);
  std::array<std::uint8_t, 32> v1;
  base::crypto::blake3::derive_key("pemu-relay handshake v1 challenge signature", c, v1);
  EXPECT_EQ(challenge_message(c, std::nullopt), v1);

  const std::string url = "https://relay.example/";
  Bytes material(c.begin(), c.end());
  // The URL follows the challenge with no separator or count. The challenge always has 16 bytes,
  // so the boundary stays unambiguous: here 16 + 22 = 38 bytes.
  material.insert(material.end(), url.begin(), url.end());
  std::array<std::uint8_t, 32> v3;
  base::crypto::blake3::derive_key("pemu-relay handshake v3 challenge signature", material, v3);
  EXPECT_EQ(challenge_message(c, url), v3);

  // Version 3 binds the relay: the same challenge signed for two relays gives two signatures that do not cross.
  const auto key = testing::signing_key(3);
  // Key and challenge are the same for both, so only the URL can make the signatures differ.
  const ClientAuth a = ClientAuth::make(key, c, std::string_view("https://a.example/"));
  const ClientAuth b = ClientAuth::make(key, c, std::string_view("https://b.example/"));
  EXPECT_NE(a.signature, b.signature);
  EXPECT_TRUE(a.verify(c, std::string_view("https://a.example/")));
  EXPECT_FALSE(a.verify(c, std::string_view("https://b.example/")));
  // Versions 1 and 2 bind no relay: one answer serves every relay that sends the same challenge.
  EXPECT_EQ(ClientAuth::make(key, c, std::nullopt).signature, ClientAuth::make(key, c, std::nullopt).signature);
}

// 113 is 32 key bytes, 1 count byte, 64 signature bytes and 16 suffix bytes. In base64, 111 of
// them give 148 characters and the last 2 give 3 more: 151 without padding.
TEST(RelayHandshake, KeyMaterialHeaderIs151Base64UrlCharactersOf113Bytes) {
  const auto key = testing::signing_key(9);
  std::array<std::uint8_t, 32> exported;
  // The cast wraps at i = 16, so the first half is 0xf0 to 0xff and the second 0x00 to 0x0f. The
  // halves share no byte, so signing or sending the wrong one shows up below.
  for (std::size_t i = 0; i < exported.size(); ++i) exported[i] = static_cast<std::uint8_t>(0xf0 + i);
  const KeyMaterialClientAuth auth = KeyMaterialClientAuth::make(key, exported);
  const std::string header = auth.into_header_value();
  ASSERT_EQ(header.size(), 151u);
  // The cast to unsigned char is needed because isalnum is undefined for negative char values.
  for (char ch : header) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << ch;

  auto raw = base::from_base64(header, base::Base64Alphabet::Url, base::Base64Padding::Without);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 113u);
  EXPECT_TRUE(std::equal(key.public_key().begin(), key.public_key().end(), raw->begin()));
  EXPECT_EQ((*raw)[32], 0x40);
  EXPECT_TRUE(std::equal(exported.begin() + 16, exported.end(), raw->begin() + 97));  // the suffix as it is
  // The signature covers the first 16 exported bytes directly, with no key derivation as for a
  // challenge; it sits at offset 33, after the key and the count.
  EXPECT_TRUE(ed::verify_strict(key.public_key(), std::span(exported).first(16), std::span(*raw).subspan<33, 64>()));

  auto back = KeyMaterialClientAuth::from_header_value(header);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, auth);
  EXPECT_TRUE(back->verify(exported));
  // Byte 20 lies in the unsigned second half, so the signature still matches and the refusal has
  // to come from comparing the suffix.
  exported[20] ^= 1;
  EXPECT_FALSE(back->verify(exported));
  // 150 characters can carry only 112 bytes, one short of the required 113.
  EXPECT_FALSE(KeyMaterialClientAuth::from_header_value(header.substr(1)).has_value());
  EXPECT_EQ(kClientAuthHeader, "x-pemu-relay-client-auth-v1");
  EXPECT_EQ(kKeyingMaterialLabel.size(), 23u);
}

TEST(RelayHandshake, DebugFormsKeepKeyMaterialOut) {
  const auto key = testing::signing_key(9);
  std::array<std::uint8_t, 32> exported;
  // With one repeated byte, two neighbouring suffix bytes leaked as hex would read "5a5a" wherever
  // they were cut.
  exported.fill(0x5a);
  const KeyMaterialClientAuth auth = KeyMaterialClientAuth::make(key, exported);
  const std::string s = auth.debug_string();
  EXPECT_NE(s.find("key_material_suffix: <redacted>"), std::string::npos);
  EXPECT_EQ(s.find("5a5a"), std::string::npos);
  EXPECT_EQ(s.find(base::to_hex(auth.signature)), std::string::npos);
}

struct Script {
  std::vector<Bytes> messages;  // what the relay sends, in order
};

// Runs the client's sequence over the relay's messages; gives what the client sent and the result.
std::pair<std::vector<Bytes>, std::expected<void, Error>> run(const Script& s,
                                                               std::optional<std::string> url = std::nullopt) {
  const auto key = testing::signing_key(5);
  // The handshake keeps a pointer to the key, so the key is a named local declared before it and
  // outlives it.
  ClientHandshake hs(key, std::move(url));
  std::vector<Bytes> sent;
  for (const Bytes& m : s.messages) {
    auto step = hs.on_message(m);
    // Frames sent before the failure are returned with the error.
    if (!step) return {sent, std::unexpected(step.error())};
    if (step->send) sent.push_back(*step->send);
    if (step->done) return {sent, {}};
  }
  // Running out of messages without a verdict stands for the stream ending.
  return {sent, std::unexpected(ClientHandshake::on_end())};
}

Bytes denies(std::string_view reason) { return ServerDeniesAuth{std::string(reason)}.to_frame(); }

TEST(RelayHandshake, ClientSequenceAnswersAChallengeAndEndsAtTheVerdict) {
  const Bytes challenge_frame = ServerChallenge{challenge(0x42)}.to_frame();
  ASSERT_EQ(challenge_frame.size(), 17u);

  {  // challenge, then confirmation: one ClientAuth sent, signed for the bound URL
    // The confirmation carries a stray 0xff after its type byte and must still be accepted.
    auto [sent, r] = run({{challenge_frame, {0x02, 0xff}}}, "https://relay.example/");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(sent.size(), 1u);
    auto auth = ClientAuth::from_body(std::span(sent[0]).subspan(1));
    ASSERT_TRUE(auth.has_value());
    EXPECT_TRUE(auth->verify(challenge(0x42), std::string_view("https://relay.example/")));
  }
  {  // confirmation at once (the header was accepted): nothing sent
    auto [sent, r] = run({{{0x02}}});
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(sent.empty());
  }
  {  // a challenge body of 20 bytes: only the first 16 count
    Bytes longer = challenge_frame;
    longer.insert(longer.end(), {1, 2, 3, 4});
    auto [sent, r] = run({{longer, {0x02}}});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(ClientAuth::from_body(std::span(sent[0]).subspan(1))->verify(challenge(0x42), std::nullopt));
  }
}

TEST(RelayHandshake, ClientSequenceFailsWithTheCaseOfEachFault) {
  const Bytes challenge_frame = ServerChallenge{challenge(0x42)}.to_frame();
  Bytes short_challenge(challenge_frame.begin(), challenge_frame.end() - 1);
  // The count of 2 is right, but 0xc3 opens a two-byte UTF-8 sequence and 0x28 is no continuation
  // byte.
  Bytes bad_utf8 = {0x03, 0x02, 0xc3, 0x28};
  // The count claims 5 bytes and only 2 follow.
  Bytes truncated_reason = {0x03, 0x05, 'a', 'b'};
  using K = ErrorKind;
  struct Case {
    std::string name;
    Script script;
    K kind;
    std::string message;
  };
  // Brace depth matters: "ended" is a script with no messages, "empty message" one with a single
  // message of zero bytes. Once a challenge is answered, ServerChallenge leaves the expected list,
  // so "second challenge" names two types where "ping first" names three.
  const Case cases[] = {
      {"denied first", {{denies("banned")}}, K::ServerDeniedAuth, "The relay denied our authentication (banned)"},
      {"denied after the answer", {{challenge_frame, denies("bad sig")}}, K::ServerDeniedAuth,
       "The relay denied our authentication (bad sig)"},
      {"ping first", {{{0x09, 1, 2, 3, 4, 5, 6, 7, 8}}}, K::UnexpectedFrameType,
       "Unexpected tag, got Ping, but expected one of [ServerChallenge, ServerConfirmsAuth, ServerDeniesAuth]"},
      {"second challenge", {{challenge_frame, challenge_frame}}, K::UnexpectedFrameType,
       "Unexpected tag, got ServerChallenge, but expected one of [ServerConfirmsAuth, ServerDeniesAuth]"},
      {"challenge of 15", {{short_challenge}}, K::DeserializationError,
       "Handshake failed while deserializing ServerChallenge frame"},
      {"reason not utf-8", {{bad_utf8}}, K::DeserializationError,
       "Handshake failed while deserializing ServerDeniesAuth frame"},
      {"reason truncated", {{truncated_reason}}, K::DeserializationError,
       "Handshake failed while deserializing ServerDeniesAuth frame"},
      {"ended", {{}}, K::UnexpectedEnd, "Handshake stream ended prematurely"},
      {"ended after the answer", {{challenge_frame}}, K::UnexpectedEnd, "Handshake stream ended prematurely"},
      {"type above 13", {{{0x0e}}}, K::FrameTypeError, "frame type unknown"},
      {"empty message", {{{}}}, K::FrameTypeError, "not enough bytes to parse frame type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sent, r] = run(c.script);
    // Reading error() from a result that holds a value is undefined, so this check must stop the
    // test and not merely record a failure.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The bare reason is also kept in its own field, without the sentence message() puts around it.
  auto [sent, r] = run({{denies("banned")}});
  EXPECT_EQ(r.error().reason, "banned");
  // The stream's own failure is carried as the cause.
  EXPECT_EQ(Error::websocket(base::AnyError("connection reset")).to_string(), "WebSocket error: connection reset");
}

TEST(RelayHandshake, DeniesAuthReasonIsACompactString) {
  const Bytes frame = denies("no");
  // Type byte, count of 2, then the text, with no terminator.
  EXPECT_EQ(frame, (Bytes{0x03, 0x02, 'n', 'o'}));
  auto back = ServerDeniesAuth::from_body(std::span(frame).subspan(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->reason, "no");
}

}  // namespace
}  // namespace pemu::relay::handshake
