// DNS message codec: round trips with compression, and every limit on a stranger's bytes.
#include "pemu_dns/message.hpp"

#include <gtest/gtest.h>

namespace pemu_dns {
namespace {

// Checks the codec from both sides: a sample message must survive encoding and decoding with its
// repeated name compressed, and malformed input must fail with the expected error kind. Decoder
// cases are raw bytes placed after a 12-byte header from a helper, so the first name always sits
// at offset 12. Encoder cases start from message objects instead, because some of them, such as an
// empty label, have no wire form to decode.
Message msg_sample() {
  Message m;
  m.id = 0x1234;
  m.flags = 0x8180;
  m.questions.push_back(Question{Name::from_text("a.example.test."), kTypeAaaa, kClassIn});
  m.answers.push_back(Record{Name::from_text("a.example.test"), kTypeA, kClassIn, 60,
                             std::array<std::uint8_t, 4>{192, 0, 2, 1}});
  // The sample covers each alternative of Rdata. Its TXT strings include an empty one and bytes
  // that are not valid UTF-8, which must come back unchanged.
  std::array<std::uint8_t, 16> v6{};
  v6[15] = 1;
  m.answers.push_back(Record{Name::from_text("b.example.test"), kTypeAaaa, kClassIn, 60, v6});
  m.answers.push_back(Record{Name::from_text("example.test"), kTypeTxt, kClassIn, 5, TxtData{{"a", "", "\xff\xfe"}}});
  m.additionals.push_back(Record{Name{}, 41, 1232, 0, RawData{{}}});
  return m;
}

TEST(DnsMessage, RoundTripAndCompression) {
  const Message m = msg_sample();
  const auto wire = encode(m).value();
  const auto back = decode(wire).value();
  EXPECT_EQ(back, m);
  // "a.example.test" is written once; the answer repeating it is a two-byte pointer to offset 12.
  const std::size_t name_len = 1 + 1 + 1 + 7 + 1 + 4 + 1;
  // name_len is 16, and the question's type and class add 4, so the first answer begins at 12 + 16
  // + 4 = 32.
  EXPECT_EQ(wire[12 + name_len + 4], 0xc0);
  EXPECT_EQ(wire[12 + name_len + 5], 12);
  EXPECT_EQ(back.rcode(), 0);
}

// The section counts for authorities and additionals stay zero. The caller appends questions or
// records that match qd and an.
std::vector<std::uint8_t> msg_header(std::uint16_t qd, std::uint16_t an) {
  return {0, 0, 0x80, 0, static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8), static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

TEST(DnsMessage, DecoderLimits) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    MessageErrorKind want;
  };
  std::vector<Case> cases;
  cases.push_back({"short header", {0, 0, 0}, MessageErrorKind::Truncated});
  // Nothing follows the header, so even a count of 1 would be refused, before any record is read.
  cases.push_back({"count beyond the bytes", msg_header(0, 0xffff), MessageErrorKind::Truncated});
  {
    auto b = msg_header(1, 0);
    // 64 is 0x40, whose top bits are 01. The decoder therefore sees a reserved label type, not a
    // label that is too long.
    b.push_back(64);  // label of 64
    b.insert(b.end(), 64, 'a');
    b.insert(b.end(), {0, 0, 1, 0, 1});
    cases.push_back({"label of 64", b, MessageErrorKind::BadLabelType});
  }
  {
    auto b = msg_header(1, 0);
    // Four labels bring the count to 205; the fifth takes it to 256, one over the limit.
    for (int i = 0; i < 5; ++i) {  // 5 * 51 + 1 = 256 wire bytes
      b.push_back(50);
      b.insert(b.end(), 50, 'a');
    }
    b.insert(b.end(), {0, 0, 1, 0, 1});
    cases.push_back({"name of 256", b, MessageErrorKind::NameTooLong});
  }
  {
    auto b = msg_header(1, 0);
    // The target 12 equals the pointer's own position; only a smaller one is accepted.
    b.insert(b.end(), {0xc0, 12, 0, 1, 0, 1});  // points at itself
    cases.push_back({"self pointer", b, MessageErrorKind::BadPointer});
  }
  {
    auto b = msg_header(1, 0);
    b.insert(b.end(), {0xc0, 20, 0, 1, 0, 1, 0, 0});  // points forwards
    cases.push_back({"forward pointer", b, MessageErrorKind::BadPointer});
  }
  {
    auto b = msg_header(0, 1);
    // All three data bytes are present, so the record itself is complete and only the size
    // required for type A fails.
    b.insert(b.end(), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3});
    cases.push_back({"A of 3 bytes", b, MessageErrorKind::BadRdata});
  }
  {
    auto b = msg_header(0, 1);
    // The data is 2 bytes long, but its string claims 5 after the length byte.
    b.insert(b.end(), {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'});
    cases.push_back({"TXT string past its record", b, MessageErrorKind::BadRdata});
  }
  {
    auto b = msg_header(0, 1);
    // The data length says 9 with one byte left, so this fails before the TXT strings are looked
    // at.
    b.insert(b.end(), {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 9, 1});
    cases.push_back({"rdata past the end", b, MessageErrorKind::Truncated});
  }
  {
    auto b = msg_header(1, 0);
    b.insert(b.end(), {0x80, 0, 1, 0, 1});
    cases.push_back({"label type 10", b, MessageErrorKind::BadLabelType});
  }
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    // ASSERT rather than EXPECT, because error() may be called only when there is no value.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.want) << c.what;
  }
}

TEST(DnsMessage, ChainedBackwardPointersAreBounded) {
  // Each name is a pointer to the previous one: a chain of 40 pointers for the last.
  auto b = msg_header(41, 0);
  // The one real name, at offset 12. The first pointer question follows at 19 and the others every
  // 6 bytes, so each pointer goes backwards and only the pointer count can refuse them. The name
  // that needs a 33rd pointer is the first to fail.
  b.insert(b.end(), {1, 'a', 0, 0, 1, 0, 1});
  std::size_t prev = 12;
  for (int i = 0; i < 40; ++i) {
    const std::size_t here = b.size();
    b.insert(b.end(), {static_cast<std::uint8_t>(0xc0 | (prev >> 8)), static_cast<std::uint8_t>(prev), 0, 1, 0, 1});
    prev = here;
  }
  auto r = decode(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), MessageErrorKind::BadPointer);
}

TEST(DnsMessage, EncoderLimits) {
  Message m;
  // 256 is the first length that does not fit the string's length byte.
  m.answers.push_back(Record{Name::from_text("x"), kTypeTxt, kClassIn, 0, TxtData{{std::string(256, 'a')}}});
  EXPECT_EQ(encode(m).error().kind(), MessageErrorKind::StringTooLong);
  m.answers[0] = Record{Name::from_text(std::string(64, 'a')), kTypeTxt, kClassIn, 0, TxtData{}};
  EXPECT_EQ(encode(m).error().kind(), MessageErrorKind::LabelTooLong);
  m.answers[0] = Record{Name::from_text("a..b"), kTypeTxt, kClassIn, 0, TxtData{}};
  EXPECT_EQ(encode(m).error().kind(), MessageErrorKind::EmptyLabel);
  std::string long_name;
  // 5 * 51 + 1 = 256 wire bytes. Each label is within its own limit, so only the total fails.
  for (int i = 0; i < 5; ++i) long_name += std::string(50, 'a') + ".";
  m.answers[0] = Record{Name::from_text(long_name), kTypeTxt, kClassIn, 0, TxtData{}};
  EXPECT_EQ(encode(m).error().kind(), MessageErrorKind::NameTooLong);
}

}  // namespace
}  // namespace pemu_dns
