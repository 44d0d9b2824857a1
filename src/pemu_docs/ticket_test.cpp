// Tests of document tickets: the byte and text forms against Python's base32, and every refusal.
#include "pemu_docs/ticket.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"

namespace pemu::docs {
namespace {

using pemu::tickets::ParseErrorKind;

// Checks the document ticket in both its byte and text forms: against stored vectors, through
// round trips, and through a table of inputs that must be refused with an exact error kind and
// wording. The tests share one endpoint and one secret built from constant bytes, so the encodings
// are repeatable and can be compared with the vectors. Write tickets hold the secret, read tickets
// just the id derived from it.
pemu_base::EndpointAddr test_endpoint() {
  const auto key = pemu_base::SecretKey::from_bytes(std::array<uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                                            7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
  return pemu_base::EndpointAddr(key.public_key())
      .with_ip_addr(pemu_base::SocketAddr::v4_of({192, 168, 1, 20}, 11204))
      .with_relay_url(*pemu_base::RelayUrl::parse("https://relay.example.net"));
}

NamespaceSecret test_secret() {
  std::array<uint8_t, 32> b;
  // The bytes run from 1 to 32, so all differ and a swapped or shifted byte would show in the
  // encoding.
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return NamespaceSecret::from_bytes(b);
}

TEST(DocTicket, AgreesWithPythonsBase32AndTheDocumentedLayout) {
  std::ifstream in(std::string(DC_TESTDATA_DIR) + "/doc_ticket_vectors.json");
  ASSERT_TRUE(in);
  const auto rows = nlohmann::json::parse(in);
  ASSERT_EQ(rows.size(), 2u);
  const DocTicket write{Capability(test_secret()), {test_endpoint()}};
  const DocTicket read{Capability(test_secret().id()), {test_endpoint()}};
  for (const auto& row : rows) {
    // Each row is checked in both directions: our encoding must equal its bytes and text, and
    // parsing its text must give our ticket.
    const DocTicket& ours = row["name"] == "write" ? write : read;
    EXPECT_EQ(base::to_hex(ours.encode_bytes()), row["bytes"].get<std::string>());
    EXPECT_EQ(ours.to_string(), row["text"].get<std::string>());
    auto parsed = DocTicket::parse(row["text"].get<std::string>());
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(*parsed, ours);
  }
}

TEST(DocTicket, RoundTripInAnyCaseOfTheBase32Part) {
  // The second address has an id and nothing else, so a bare address is covered beside a full one.
  const DocTicket t{Capability(test_secret()), {test_endpoint(), pemu_base::EndpointAddr(test_endpoint().id())}};
  const std::string text = t.to_string();
  EXPECT_TRUE(text.starts_with("doc"));
  EXPECT_EQ(*DocTicket::parse(text), t);
  std::string mixed = text;
  // Starts at 3 to leave the prefix alone, since "doc" is matched by case. Digits are unchanged by
  // toupper.
  for (size_t i = 3; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  EXPECT_EQ(*DocTicket::parse(mixed), t);
}

TEST(DocTicket, Refusals) {
  const DocTicket empty{Capability(test_secret()), {}};
  // Encoding does not check for addresses; the refusal comes from decoding.
  const std::string empty_text = empty.to_string();  // encodes and displays
  auto valid_bytes = DocTicket{Capability(test_secret().id()), {test_endpoint()}}.encode_bytes();
  auto first_01 = valid_bytes;
  // The first byte is the variant, and 0 is the one value that decodes.
  first_01[0] = 0x01;
  std::string text = DocTicket{Capability(test_secret().id()), {test_endpoint()}}.to_string();
  std::string trailing_bit = text;
  // The last symbol of a partial group carries unused low bits; 'b' (value 1) sets one of them.
  ASSERT_NE((text.size() - 3) % 8, 0u);
  trailing_bit.back() = 'b';
  struct Case {
    std::string text;
    ParseErrorKind kind;
    std::string shown;
  };
  // Positions in the expected errors count from after the three-letter prefix. For a text of 103
  // characters the last symbol is at 99, and an appended "=" is at 100. A lone "a" carries 5 bits,
  // too few for a byte, while "doc" alone decodes to no bytes and fails at the variant.
  const Case cases[] = {
      {empty_text, ParseErrorKind::Verify, "verification failed: addressing info cannot be empty"},
      {"Doc" + text.substr(3), ParseErrorKind::Kind, "wrong prefix, expected doc"},
      {"DOC" + text.substr(3), ParseErrorKind::Kind, "wrong prefix, expected doc"},
      {"endpoint" + text.substr(3), ParseErrorKind::Kind, "wrong prefix, expected doc"},
      {"doc", ParseErrorKind::Binary, "unexpected end of input"},
      {pemu::tickets::to_text("doc", first_01), ParseErrorKind::Binary, "unknown variant index"},
      {trailing_bit, ParseErrorKind::Encoding, "non-zero trailing bits at " + std::to_string(text.size() - 4)},
      {"doca", ParseErrorKind::Encoding, "invalid length at 1"},
      {text + "=", ParseErrorKind::Encoding, "invalid symbol at " + std::to_string(text.size() - 3)},
  };
  for (const auto& c : cases) {
    auto r = DocTicket::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().to_string(), c.shown) << c.text;
  }
  // The byte form must give the same refusal without the text layer.
  auto b = DocTicket::decode_bytes(empty.encode_bytes());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "verification failed: addressing info cannot be empty");
}

TEST(DocTicket, TrailingBytesAreIgnored) {
  const DocTicket t{Capability(test_secret().id()), {test_endpoint()}};
  auto bytes = t.encode_bytes();
  bytes.insert(bytes.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_EQ(*DocTicket::decode_bytes(bytes), t);
  // The extra bytes are encoded into the text too, so both entry points are covered.
  EXPECT_EQ(*DocTicket::parse(pemu::tickets::to_text("doc", bytes)), t);
}

TEST(DocTicket, DebugFormOfAWriteTicketHidesTheSecret) {
  const DocTicket t{Capability(test_secret()), {test_endpoint()}};
  const std::string d = t.debug();
  EXPECT_TRUE(d.starts_with("DocTicket { capability: Write(NamespaceSecret(" + test_secret().id().fmt_short() + ")), nodes: [EndpointAddr"))
      << d;
  // Eight hex digits are the first 4 bytes of the secret, enough to catch even a shortened print
  // of it.
  EXPECT_EQ(d.find(test_secret().secret_hex().substr(0, 8)), std::string::npos);
  // Sixteen base32 symbols stand for the first 10 bytes of the encoded ticket, so the text form
  // must not leak in either.
  EXPECT_EQ(d.find(t.to_string().substr(3, 16)), std::string::npos);
}

}  // namespace
}  // namespace pemu::docs
