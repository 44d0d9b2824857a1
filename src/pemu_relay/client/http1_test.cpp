// HTTP/1.1 heads: parsing as bytes arrive, the 16 KiB cap, malformed heads, writing and refusing injection, and
// the log form that leaves header values out.
#include "pemu_relay/client/http1.hpp"

#include <gtest/gtest.h>

namespace pemu::relay::client::http1 {
namespace {

// The span borrows the characters, so the string behind `s` must live until the parse is done.
std::span<const std::uint8_t> h1_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Http1, ParsesAResponseHeadAndLeavesTheRest) {
  // `Connection` carries two spaces before its value and one after, to show that both are trimmed.
  // The three bytes after the empty line belong to whatever follows the head.
  const std::string text =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection:  Upgrade \r\n"
      "Sec-WebSocket-Protocol: pemu-relay-v3\r\n\r\n\x82\x01x";
  // Each proper prefix that lacks the empty line is incomplete.
  const std::size_t head_len = text.find("\r\n\r\n") + 4;
  // Runs from an empty buffer to one that lacks just the final LF. Incomplete input is a success
  // that holds nothing, so the outer result and the inner optional are checked apart.
  for (std::size_t cut = 0; cut < head_len; ++cut) {
    auto p = parse_response_head(h1_span(std::string_view(text).substr(0, cut)));
    ASSERT_TRUE(p.has_value()) << cut;
    EXPECT_FALSE(p->has_value()) << cut;
  }
  auto p = parse_response_head(h1_span(text));
  ASSERT_TRUE(p.has_value() && p->has_value());
  const auto& h = (*p)->head;
  EXPECT_EQ(h.status, 101);
  EXPECT_EQ(h.reason, "Switching Protocols");
  EXPECT_EQ(h.headers.get("connection"), "Upgrade");
  EXPECT_EQ(h.headers.get("SEC-WEBSOCKET-PROTOCOL"), "pemu-relay-v3");
  EXPECT_TRUE(h.headers.has_token("connection", "upgrade"));
  // Three less than `text.size()`: the count stops after the empty line, which lets a reader keep
  // the bytes behind it.
  EXPECT_EQ((*p)->consumed, head_len);
}

TEST(Http1, HeadsAreCappedAt16KiB) {
  // Builds a head of exactly `total` bytes by padding the value. The start takes 20 bytes and the
  // end 4, so a total of 16384 needs 16360 times 'a'.
  auto head_of = [](std::size_t total) {
    std::string start = "HTTP/1.1 200 OK\r\nX: ";
    std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'a') + end;
  };
  const std::string at_cap = head_of(kMaxHeadLen);
  auto ok = parse_response_head(h1_span(at_cap));
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->consumed, kMaxHeadLen);
  const std::string over = head_of(kMaxHeadLen + 1);
  auto big = parse_response_head(h1_span(over));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().to_string(), "HTTP head exceeds 16 KiB");
  // An endless head without its empty line is refused once it reaches the cap, not buffered on.
  const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeadLen, 'a');
  // 20 + 16384 = 16404 bytes, past the cap with no empty line in sight.
  EXPECT_FALSE(parse_response_head(h1_span(endless)).has_value());
}

TEST(Http1, RefusesMalformedResponseHeads) {
  // Each case ends in an empty line, so the parser cannot answer that it is still waiting and has
  // to judge the head.
  const char* cases[] = {
      "HTTP/2 200 OK\r\n\r\n",
      "HTTP/1.1 20 OK\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 abc OK\r\n\r\n",
      "HTTP/1.1 099 Low\r\n\r\n",
      "HTTP/1.1 200 OK\r\nNo colon\r\n\r\n",
      "HTTP/1.1 200 OK\r\nBad name: x\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: a\r\n folded\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: \x01\r\n\r\n",
      "\r\n\r\n",
  };
  for (const char* c : cases) {
    auto p = parse_response_head(h1_span(c));
    EXPECT_FALSE(p.has_value()) << c;
    // EXPECT does not stop the test, and error() may not be called on a result that holds a value.
    if (!p.has_value()) {
      EXPECT_EQ(p.error().kind(), HttpErrorKind::Malformed) << c;
    }
  }
  // No reason phrase at all is allowed.
  auto bare = parse_response_head(h1_span("HTTP/1.1 426\r\n\r\n"));
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  EXPECT_EQ((*bare)->head.status, 426);
}

TEST(Http1, RequestsRoundTripAndRefuseInjection) {
  RequestHead r;
  r.method = "CONNECT";
  r.target = "relay.test:443";
  r.headers.add("Host", "relay.test");
  r.headers.add("Proxy-Authorization", "Basic c2VjcmV0OnB3");
  auto text = r.encode();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "CONNECT relay.test:443 HTTP/1.1\r\nHost: relay.test\r\nProxy-Authorization: Basic c2VjcmV0OnB3\r\n\r\n");
  auto back = parse_request_head(h1_span(*text));
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->head.method, "CONNECT");
  EXPECT_EQ((*back)->head.target, "relay.test:443");
  EXPECT_EQ((*back)->head.headers.fields, r.headers.fields);
  // The log form names method and target only.
  EXPECT_EQ(r.log_form(), "CONNECT relay.test:443");

  // A copy with one change at a time, so a refusal can come from nothing else; `r` itself encoded
  // well above.
  RequestHead bad = r;
  bad.headers.add("X", "a\r\nInjected: yes");
  EXPECT_FALSE(bad.encode().has_value());
  bad = r;
  bad.target = "/a b";
  EXPECT_FALSE(bad.encode().has_value());
  EXPECT_TRUE(valid_header_value("Bearer abc def\t"));
  // The explicit length keeps the NUL in the string. From the literal alone it would end at "a",
  // which is a valid value.
  EXPECT_FALSE(valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(valid_header_value("a\x7f"));
  EXPECT_FALSE(valid_header_name("a b"));
  EXPECT_FALSE(valid_header_name(""));
}

}  // namespace
}  // namespace pemu::relay::client::http1
