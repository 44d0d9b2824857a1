// Endpoint tickets: wire bytes and text of fixed examples, round trips, each parse error, the address cap.
#include "pemu_tickets/endpoint_ticket.hpp"

#include <gtest/gtest.h>

#include "base/base32.hpp"
#include "base/encoding.hpp"

namespace pemu::tickets {
namespace {

using pemu_base::EndpointAddr;
using pemu_base::PublicKey;
using pemu_base::RelayUrl;
using pemu_base::SocketAddr;

// The public key of RFC 8032's first test vector.
constexpr std::string_view kKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Both results are dereferenced unchecked, so kKeyHex must stay lower-case hex of a valid 32-byte
// key.
PublicKey key() { return *PublicKey::try_from(*base::from_hex(kKeyHex, base::HexCase::Lower)); }

EndpointTicket with_two_addrs() {
  // Added IP first; the set puts the relay (tag 0) before the IP address (tag 1).
  return EndpointTicket(EndpointAddr(key())
                            .with_ip_addr(SocketAddr::v4_of({192, 0, 2, 1}, 443))
                            .with_relay_url(*RelayUrl::parse("https://relay.example/")));
}

// Upper-cases from index `from` on. Passing 8 spares the word "endpoint", so the text still
// parses; passing 0 changes that word too and gives the wrong-kind case.
std::string upper(std::string s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  return s;
}

TEST(EndpointTicket, WireBytesAndTextOfFixedExamples) {
  struct Case {
    EndpointTicket ticket;
    std::string hex, text;
  };
  // The expected bytes and texts are written out, not computed, so a change of the wire form fails
  // here even if encoder and decoder change together. The port is a varint: 443 is 3 * 128 + 59,
  // so the first byte is 59 + 128 = BB and the second 03.
  const Case cases[] = {
      {EndpointTicket(EndpointAddr(key())), "00" + std::string(kKeyHex) + "00",
       "endpointadlvvgabqkyqvn6vjp7nhslea45a5yls6pnkmizfv4bbu2hxa5iruaa"},
      {with_two_addrs(),
       "00" + std::string(kKeyHex) +
           "02"                                            // two addresses
           "00" "16" "68747470733a2f2f72656c61792e6578616d706c652f"  // relay: tag, length 22, text
           "01" "00" "c0000201" "bb03",                    // IP: tag, IPv4, 192.0.2.1, port 443 as BB 03
       "endpointadlvvgabqkyqvn6vjp7nhslea45a5yls6pnkmizfv4bbu2hxa5iruaqaczuhi5dqom5c6l3smvwgc6jomv4gc3lqnrss6aiayaaaean3am"},
  };
  for (const Case& c : cases) {
    const auto bytes = c.ticket.encode_bytes();
    EXPECT_EQ(base::to_hex(bytes), c.hex);
    EXPECT_EQ(c.ticket.to_string(), c.text);
    auto back = EndpointTicket::from_str(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c.ticket);
  }
  // One case byte, 32 key bytes and one count byte make 34. Those 272 bits need 55 base32 symbols,
  // and the 8 letters of "endpoint" bring the text to 63.
  EXPECT_EQ(cases[0].ticket.encode_bytes().size(), 34u);
  EXPECT_EQ(cases[0].ticket.to_string().size(), 63u);
}

TEST(EndpointTicket, ParsesAnyCaseAfterTheKindWordAndIgnoresTrailingBytes) {
  const EndpointTicket t = with_two_addrs();
  const std::string text = t.to_string();
  EXPECT_EQ(EndpointTicket::from_str(upper(text, 8)), t);
  std::string mixed = text;
  // Every third character from index 8 on is upper-cased, which mixes the cases within one text;
  // digits stay as they are.
  for (size_t i = 8; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  EXPECT_EQ(EndpointTicket::from_str(mixed), t);

  auto bytes = t.encode_bytes();
  // The extra bytes go in before the base32 step, so the text itself is well formed and the
  // decoder of the wire form is what has to ignore them.
  bytes.insert(bytes.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_EQ(EndpointTicket::from_str(to_text("endpoint", bytes)), t);

  // Addresses come back in the set's order, whatever the order they were added in.
  const auto parsed = EndpointTicket::from_str(text);
  ASSERT_TRUE(parsed.has_value());
  const auto& addrs = parsed->endpoint_addr().addrs();
  ASSERT_EQ(addrs.size(), 2u);
  // The relay comes first although with_two_addrs added the IP address first.
  EXPECT_NE(addrs.begin()->relay(), nullptr);
}

TEST(EndpointTicket, EachParseErrorKind) {
  const std::string good = with_two_addrs().to_string();
  struct Case {
    std::string text;
    ParseErrorKind kind;
    std::string shown;  // the one-line form
  };
  // The kind word is checked first, then the base32, then the bytes, and the first failure decides
  // the kind. Symbol positions count from after "endpoint", hence size() - 8 for a character
  // appended to the good text. One symbol carries 5 bits, too few for a byte; "ab" carries 10, a
  // zero byte and the two left-over bits 01, which must be zero. The bare kind word is valid
  // base32 of no bytes, so it fails later, at the missing case number.
  const Case cases[] = {
      {"endpoint", ParseErrorKind::Binary, "unexpected end of input"},
      {upper(good, 0), ParseErrorKind::Kind, "wrong prefix, expected endpoint"},
      {" " + good, ParseErrorKind::Kind, "wrong prefix, expected endpoint"},
      {"blob" + good.substr(8), ParseErrorKind::Kind, "wrong prefix, expected endpoint"},
      {good + "\n", ParseErrorKind::Encoding, "invalid symbol at " + std::to_string(good.size() - 8)},
      {good + "=", ParseErrorKind::Encoding, "invalid symbol at " + std::to_string(good.size() - 8)},
      {"endpointa", ParseErrorKind::Encoding, "invalid length at 1"},
      {"endpointab", ParseErrorKind::Encoding, "non-zero trailing bits at 1"},
      {to_text("endpoint", std::vector<uint8_t>{0x01}), ParseErrorKind::Binary, "unknown variant index"},
      {to_text("endpoint", std::vector<uint8_t>(33, 0xff)), ParseErrorKind::Binary, ""},  // no curve point
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = EndpointTicket::from_str(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    // An empty `shown` leaves the message unchecked; the kind and the cause are still compared.
    if (!c.shown.empty()) {
      EXPECT_EQ(r.error().to_string(), c.shown);
    }
    // Binary and Encoding show their cause; Kind and Verify have none.
    const bool transparent = c.kind == ParseErrorKind::Binary || c.kind == ParseErrorKind::Encoding;
    EXPECT_EQ(r.error().cause() != nullptr, transparent);
    if (c.kind == ParseErrorKind::Kind) {
      // The detail holds the expected kind word, not the prefix that was found.
      EXPECT_EQ(r.error().detail(), "endpoint");
    }
  }
}

TEST(EndpointTicket, CountsAndUrlLengthsAreCappedBeforeAnythingIsAllocated) {
  // url_len: the length of a relay URL's text as written; without its final "/" parsing adds one.
  auto ticket_bytes = [](size_t announced, size_t present, size_t url_len, bool slash) {
    // The wire form is written by hand so that the announced count can differ from the number of
    // addresses that follow.
    base::codec::Writer w;
    w.variant(0);
    key().encode(w);
    w.varint(announced);
    for (size_t i = 0; i < present; ++i) {
      w.variant(1).variant(0).raw(std::vector<uint8_t>{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
      w.varint(443);
    }
    if (url_len) {
      std::string url = "https://r.example/" + std::string(url_len - 18 - slash, 'a') + (slash ? "/" : "");
      w.variant(0).str(url);
    }
    return w.take();
  };
  struct Case {
    size_t announced, present, url_len;
    bool slash, ok;
    base::codec::CodecErrorKind error;
  };
  using K = base::codec::CodecErrorKind;
  // The accepted cases sit right at the limits, 64 addresses and 2,048 characters, with the
  // refused ones just above. The row announcing 5,000,000 has two addresses behind it:
  // LengthTooLarge instead of an end-of-input error shows that the count is judged before the
  // addresses are read.
  const Case cases[] = {
      {64, 64, 0, false, true, {}},
      {65, 65, 0, false, false, K::LengthTooLarge},
      {5'000'000, 2, 0, false, false, K::LengthTooLarge},
      {1, 0, 2048, true, true, {}},
      {1, 0, 2049, true, false, K::LengthTooLarge},
      {1, 0, 2048, false, false, K::LengthTooLarge},  // 2,049 once parsed: it could not be written back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    auto r = EndpointTicket::decode_bytes(ticket_bytes(c.announced, c.present, c.url_len, c.slash));
    // The URL cases all announce 1, so the trace above cannot tell them apart; the URL length is
    // printed here for that.
    ASSERT_EQ(r.has_value(), c.ok) << c.url_len << " " << (r ? "" : r.error().to_string());
    if (c.ok) {
      // A non-zero url_len stands for one relay address on top of the `present` IP addresses.
      EXPECT_EQ(r->endpoint_addr().addrs().size(), c.present + (c.url_len ? 1 : 0));
      EXPECT_EQ(EndpointTicket::from_str(r->to_string()), *r);
    } else {
      // A failure in decode_bytes is built by ParseError::binary, which sets a cause, so cause()
      // can be followed here.
      const auto* cause = r.error().cause()->as<base::codec::CodecError>();
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->kind(), c.error);
    }
  }
}

}  // namespace
}  // namespace pemu::tickets
