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
