// Tests of the shared ticket text form and parse error, on a small ticket kind of the test's own.
#include "pemu_tickets/ticket.hpp"

#include <gtest/gtest.h>

namespace pemu::tickets {
namespace {

// Bytes: variant index 0, then one byte string; bytes after it are ignored.
struct NoteTicket {
  static constexpr std::string_view kKind = "note";
  std::vector<uint8_t> payload;

  // An empty payload encodes without complaint, though decode_bytes refuses it.
  std::vector<uint8_t> encode_bytes() const {
    base::codec::Writer w;
    w.variant(0).bytes(payload);
    return w.take();
  }
  static std::expected<NoteTicket, ParseError> decode_bytes(std::span<const uint8_t> bytes) {
    base::codec::Reader r(bytes);
    // One known case, so index 0 passes and index 1 is already an error.
    auto v = r.variant(1);
    if (!v) return std::unexpected(ParseError::binary(v.error()));
    auto p = r.bytes();
    if (!p) return std::unexpected(ParseError::binary(p.error()));
    // The bytes are well formed at this point, so the refusal is a Verify error and not a Binary
    // one.
    if (p->empty()) return std::unexpected(ParseError::verification_failed("payload cannot be empty"));
    // Copies the payload into the ticket's own vector, because deserialize wipes the input buffer
    // once decode_bytes returns.
    return NoteTicket{{p->begin(), p->end()}};
  }
};
// Checks the kind word and the exact return types at compile time, before serialize and
// deserialize are used.
static_assert(Ticket<NoteTicket>);

TEST(Ticket, TextRoundTripInAnyCaseAfterTheKindWord) {
  const NoteTicket t{{1, 2, 3, 250}};
  const std::string text = serialize(t);
  // Six bytes are 48 bits, which take ten symbols; the last two bits are zero filler.
  EXPECT_EQ(text, "noteaacacaqd7i");  // 00 04 01 02 03 fa in lower-case base32
  EXPECT_EQ(deserialize<NoteTicket>(text)->payload, t.payload);
  std::string upper = text;
  // Starts at 4, the length of "note", since the kind word must keep its case.
  for (size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(deserialize<NoteTicket>(upper)->payload, t.payload);
  std::string mixed = text;
  mixed[5] = static_cast<char>(std::toupper(mixed[5]));
  EXPECT_EQ(deserialize<NoteTicket>(mixed)->payload, t.payload);
}

TEST(Ticket, ParseErrorsByCase) {
  struct Case {
    std::string text;
    ParseErrorKind kind;
    std::string shown;
  };
  // The newline is at 10 because ten symbols precede it after "note". "ae" is 00000 00100: byte 01
  // and two zero bits. "aaaa" gives the bytes 00 00, case 0 with a payload of length 0, which
  // parses and then fails the ticket's own check.
  const Case cases[] = {
      {"NOTEaacacaqd7i", ParseErrorKind::Kind, "wrong prefix, expected note"},
      {" noteaacacaqd7i", ParseErrorKind::Kind, "wrong prefix, expected note"},
      {"noteaacacaqd7i\n", ParseErrorKind::Encoding, "invalid symbol at 10"},
      {"notea", ParseErrorKind::Encoding, "invalid length at 1"},
      {"noteab", ParseErrorKind::Encoding, "non-zero trailing bits at 1"},
      {"note", ParseErrorKind::Binary, "unexpected end of input"},
      {"noteae", ParseErrorKind::Binary, "unknown variant index"},  // first byte 01
      {"noteaaaa", ParseErrorKind::Verify, "verification failed: payload cannot be empty"},
  };
  for (const auto& c : cases) {
    auto r = deserialize<NoteTicket>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().to_string(), c.shown) << c.text;
    // A recorded source line shows that the error carries the place where it was made.
    EXPECT_GT(r.error().meta.line, 0u);
  }
}

TEST(Ticket, BytesAfterTheValueAreIgnored) {
  auto bytes = NoteTicket{{9}}.encode_bytes();
  // The bytes become 00 01 09 ee ff; the length 1 ends the payload after 09.
  bytes.push_back(0xee);
  bytes.push_back(0xff);
  // Uses to_text because serialize would encode the ticket afresh, without the added bytes.
  auto r = deserialize<NoteTicket>(to_text("note", bytes));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, std::vector<uint8_t>{9});
}

}  // namespace
}  // namespace pemu::tickets
