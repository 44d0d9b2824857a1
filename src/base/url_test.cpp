// Tests of the URL parser against Node's URL on a committed table, and of the IPv6 text forms.
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace base::url {
namespace {

// Checks Url::parse and its accessors against a JSON table of expected parts, then the address
// text forms, path appending, refusals and percent-decoding on small inline cases. The two helpers
// here give query and fragment the shape the table uses, where an absent and an empty part are
// both "". Table rows that should parse are also parsed again from their own href, which must come
// out unchanged.
std::string search_of(const Url& u) { return u.query() && !u.query()->empty() ? "?" + *u.query() : ""; }
std::string hash_of(const Url& u) { return u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : ""; }

TEST(Url, AgreesWithNodeOnTheCommittedTable) {
  std::ifstream in(std::string(DC_TESTDATA_DIR) + "/url_vectors.json");
  ASSERT_TRUE(in);
  const auto rows = nlohmann::json::parse(in)["rows"];
  // Guards against a truncated table, which would otherwise pass with few or no rows checked.
  ASSERT_GE(rows.size(), 300u);
  for (const auto& row : rows) {
    const std::string input = row["input"];
    auto u = Url::parse(input);
    if (!row["ok"].get<bool>()) {
      // The streamed message is evaluated only when the expectation fails, that is when `u` holds
      // a value, so href() is not reached on an error.
      EXPECT_FALSE(u.has_value()) << "'" << input << "' parsed as " << u->href();
      continue;
    }
    // Rows that Node accepts but this parser refuses by design; the error kind must say so, not
    // merely that parsing failed.
    if (row["idna"].get<bool>()) {
      ASSERT_FALSE(u.has_value()) << input;
      EXPECT_EQ(u.error().kind(), UrlErrorKind::UnsupportedHost) << input;
      continue;
    }
    ASSERT_TRUE(u.has_value()) << "'" << input << "': " << u.error().message();
    EXPECT_EQ(u->href(), row["href"].get<std::string>()) << input;
    EXPECT_EQ(u->username(), row["username"].get<std::string>()) << input;
    EXPECT_EQ(u->password(), row["password"].get<std::string>()) << input;
    EXPECT_EQ(u->host() ? u->host()->serialize() : "", row["hostname"].get<std::string>()) << input;
    EXPECT_EQ(u->port() ? std::to_string(*u->port()) : "", row["port"].get<std::string>()) << input;
    EXPECT_EQ(u->pathname(), row["pathname"].get<std::string>()) << input;
    EXPECT_EQ(search_of(*u), row["search"].get<std::string>()) << input;
    EXPECT_EQ(hash_of(*u), row["hash"].get<std::string>()) << input;
    // The serialisation is a fixed point.
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again) << u->href();
    EXPECT_EQ(again->href(), u->href());
  }
}

TEST(Url, Ipv6TextForms) {
  struct Case {
    std::array<uint16_t, 8> pieces;
    const char* plain;
    const char* mapped;
  };
  // The rows cover a tie between two runs (the first is shortened), runs at either end, lone zeros
  // that stay written out, and no zeros. Only the ::ffff: row differs between the two forms.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0280}, "::ffff:c000:280", "::ffff:192.0.2.128"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::", "::"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::", "1::"},
      {{1, 0, 2, 0, 0, 3, 0, 4}, "1:0:2::3:0:4", "1:0:2::3:0:4"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipv6_to_string(c.pieces, false), c.plain);
    EXPECT_EQ(ipv6_to_string(c.pieces, true), c.mapped);
  }
}

TEST(Url, AppendingAnEmptySegmentEndsThePathInASlash) {
  auto u = Url::parse("https://h/a?q#f");
  ASSERT_TRUE(u);
  u->append_empty_segment();
  // The new segment goes before the query and fragment, and href() reflects it at once.
  EXPECT_EQ(u->href(), "https://h/a/?q#f");
  // With a non-special scheme the path starts with no segments, so the appended one yields just
  // "/".
  auto o = Url::parse("foo://h");
  o->append_empty_segment();
  EXPECT_EQ(o->href(), "foo://h/");
}

TEST(Url, RefusesWhatItDoesNotSupport) {
  EXPECT_EQ(Url::parse("file:///etc/passwd").error().kind(), UrlErrorKind::UnsupportedScheme);
  // The literal is split because a hex escape takes as many hex digits as follow: the 'c' of
  // "cher" would otherwise join "\xbc".
  EXPECT_EQ(Url::parse("http://b\xc3\xbc" "cher.de/").error().kind(), UrlErrorKind::UnsupportedHost);
  EXPECT_EQ(Url::parse("http://h/\xff").error().kind(), UrlErrorKind::InvalidUtf8);
}

TEST(Url, PercentDecodingTakesOnlyWholeEscapes) {
  // Covers both digit cases, escapes cut short by the end of the text, and a '%' before a valid
  // escape. The row with a zero byte gives its length, since a plain literal would stop at that
  // byte.
  const struct {
    std::string_view in;
    std::string out;
  } rows[] = {
      {"", ""},
      {"a%40b", "a@b"},
      {"%41%62", "Ab"},
      {"%2f%2F", "//"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      {"p%00q", std::string("p\0q", 3)},
      {"%C3%BC", "\xc3\xbc"},
  };
  for (const auto& r : rows) EXPECT_EQ(percent_decode(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace base::url
