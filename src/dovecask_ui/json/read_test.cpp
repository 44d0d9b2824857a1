// The strict reader's refusals, and the writers' replacement of invalid UTF-8.
#include "dovecask_ui/json/read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "dovecask_ui/json/write.hpp"

namespace dovecask::ui::json {
namespace {

TEST(StrictJsonTest, AcceptsWhatJsonAllows) {
  const char* ok[] = {
      "null", " true ", "0", "-9223372036854775808", "18446744073709551615", "1.5e300", "1E2", "-0.0",
      "\"\\u00e9\"", "[]", "{}", "{\"a\":{\"a\":1},\"b\":[1,{\"a\":2}]}", "\t[1 , 2]\n\r ",
  };
  for (const char* text : ok) {
    SCOPED_TRACE(text);
    auto v = read_strict(text);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, nlohmann::json::parse(text));
  }
}

TEST(StrictJsonTest, RefusalsTable) {
  struct Row {
    std::string text;
    ReadErrorKind kind;
  } rows[] = {
      {"", ReadError::Syntax},
      {"{\"a\":1,\"a\":2}", ReadError::DuplicateKey},
      {"{\"x\":{\"k\":true,\"k\":true}}", ReadError::DuplicateKey},
      {"[{\"\\u0061\":1,\"a\":2}]", ReadError::DuplicateKey},  // equal after unescaping
      {"{\"a\":1} x", ReadError::Syntax},
      {"{\"a\":1}{}", ReadError::Syntax},
      {"1 2", ReadError::Syntax},
      {"18446744073709551616", ReadError::IntegerRange},
      {"-9223372036854775809", ReadError::IntegerRange},
      {"[1,99999999999999999999999]", ReadError::IntegerRange},
      {"\"\xff\"", ReadError::Syntax},
      {"[1,]", ReadError::Syntax},
      {"// c\n1", ReadError::Syntax},
      {"'a'", ReadError::Syntax},
      {std::string(kMaxDepth + 1, '['), ReadError::TooDeep},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto v = read_strict(r.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), r.kind);
  }
  // nlohmann's own parse takes both of these silently: the reason for the strict reader.
  EXPECT_EQ(nlohmann::json::parse("{\"a\":1,\"a\":2}")["a"], 2);
  EXPECT_TRUE(nlohmann::json::parse("18446744073709551616").is_number_float());
  // Nor does a NUL byte end the text: what follows it is read, and refused.
  for (const std::string& text : {std::string("{}\0", 3), std::string("1\0x", 3), std::string("[1]\0]", 5)}) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto v = read_strict(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ReadError::Syntax);
  }
}

// Whatever the strict reader does not refuse for one of its own reasons, it reads exactly as nlohmann's parser
// does: the same texts accepted (with equal documents) and the same refused.
TEST(StrictJsonTest, ReadsLikeNlohmannOutsideItsOwnRefusals) {
  const std::string texts[] = {
      "\xef\xbb\xbf{}", "\xef\xbb{}", "\xef", " \xef\xbb\xbf{}", "\"\\ud83d\\ude00\"", "\"\\ud83d\"",
      "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\u12\"", "\"\\u00G0\"", "\"\\u0000\"", "\"\\/\\b\\f\\n\\r\\t\"",
      "\"\\q\"", "\"\\'\"", std::string("\"a\0b\"", 5), "\"\x01\"", "\"\x7f\"", "\"\xc3\xa9\"", "\"\xc0\xaf\"",
      "\"\xc1\xbf\"", "\"\xe0\x9f\x80\"", "\"\xe0\xa0\x80\"", "\"\xed\x9f\xbf\"", "\"\xed\xa0\x80\"",
      "\"\xf0\x8f\xbf\xbf\"", "\"\xf0\x90\x80\x80\"", "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"", "\"\xe2\x82\"", "\"abc", "\"", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "-",
      "1e400", "-1e400", "1e-400", "0e0", "-0", "0.1e-2", "1E+2", "2.5E-3", "123abc", "[1 2]", "[,1]", "[1,,2]",
      "{\"a\" 1}", "{\"a\":}", "{,}", "{\"a\":1,}", "{1:2}", "[", "]", "{", "}", "tru", "true1", "nul", "nulll",
      "False", "[true,false,null]", "\t\n\r {\"\":\"\"} ", "\v1", "1\f", "\"\\u00e9\\u20ac\"", "[\"\\uD834\\uDD1E\"]",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    const auto ours = read_strict(text);
    const auto theirs = nlohmann::json::parse(text, nullptr, false);
    if (ours) {
      ASSERT_FALSE(theirs.is_discarded());
      EXPECT_EQ(*ours, theirs);
    } else {
      EXPECT_EQ(ours.error().kind(), ReadError::Syntax);
      EXPECT_TRUE(theirs.is_discarded());
    }
  }
}

TEST(StrictJsonTest, DepthLimitIsExact) {
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(read_strict(deep));
  EXPECT_FALSE(read_strict("[" + deep + "]"));
}

TEST(JsonWriteTest, InvalidUtf8IsWrittenAsReplacementCharacter) {
  nlohmann::json sorted = {{"b", "ok\xff"}, {"a", std::string("\xc3(")}};
  EXPECT_EQ(write_sorted(sorted), "{\"a\":\"\xef\xbf\xbd(\",\"b\":\"ok\xef\xbf\xbd\"}");
  nlohmann::ordered_json ordered = {{"b", "x\xe2\x82"}, {"a", 1}};
  EXPECT_EQ(write_ordered(ordered), "{\"b\":\"x\xef\xbf\xbd\",\"a\":1}");
  EXPECT_EQ(write_string("\xfe"), "\"\xef\xbf\xbd\"");
  // The default serialiser throws on the same text.
  EXPECT_THROW((void)sorted.dump(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace dovecask::ui::json
