// Excerpt limits and the question message: the edge cases as one table, and the worked example byte for byte.
#include "dovecask_ui/ai/excerpts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "dovecask_ui/json/read.hpp"
#include "dovecask_ui/json/write.hpp"

namespace dovecask::ui::ai {
namespace {

// "<p>1 <p>2 ... <p>n" on one line.
std::string excerpt_words(size_t n, std::string_view p = "w") {
  // The words are numbered, so a comparison shows which ones survived a cut. Single spaces and no
  // trailing space match the form limit_excerpts rebuilds, so a text within the budget comes back
  // equal, and 700 words cut to 600 equal excerpt_words(600).
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ' ';
    out += p;
    out += std::to_string(i);
  }
  return out;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `kept` is both the expected result of limit_excerpts and the input from which `message` is
// built.
struct ExcerptRow {
  std::string label;
  std::vector<Excerpt> input;
  std::vector<Excerpt> kept;
  std::optional<std::string> message;  // question_message("Q?", kept), when the row checks it
};

// In "500, 300, 50" the first text leaves 600 - 500 = 100 words, the second is cut to those, and
// the third finds no budget. In the blank row the first excerpt is dropped but uses one of the
// four places, so "e" is not reached and three remain. In the mid-line row 590 words leave 10, so
// "b" ends at b10 and its later line is not read. A carriage return without a line feed only
// separates words, hence "lone cr".
std::vector<ExcerptRow> excerpt_rows() {
  const std::string ten = excerpt_words(10);
  // The cut at 200 characters falls right after the 80 three-byte ones: 120 * 2 + 80 * 3 = 480
  // bytes stay. A limit counted in bytes would give a shorter name.
  const std::string long_name = repeat("\u00e9", 120) + repeat("\u20ac", 80) + repeat("x", 50);  // 250 characters
  return {
      {"five of ten words",
       {{"a", ten}, {"b", ten}, {"c", ten}, {"d", ten}, {"e", ten}},
       {{"a", ten}, {"b", ten}, {"c", ten}, {"d", ten}},
       std::nullopt},
      {"700 words",
       {{"a", excerpt_words(700)}, {"b", ten}},
       {{"a", excerpt_words(600)}},
       std::nullopt},
      {"500, 300, 50",
       {{"a", excerpt_words(500)}, {"b", excerpt_words(300)}, {"c", excerpt_words(50)}},
       {{"a", excerpt_words(500)}, {"b", excerpt_words(100)}},
       std::nullopt},
      {"blank first counts as considered",
       {{"blank", " \t\r\n \u3000\n"}, {"b", "b1"}, {"c", "c1"}, {"d", "d1"}, {"e", "e1"}},
       {{"b", "b1"}, {"c", "c1"}, {"d", "d1"}},
       std::nullopt},
      {"cr lf, tabs, blank lines, runs of spaces",
       {{"a", "\tAlpha  beta\r\n\r\n\r\n   gamma\t\tdelta\r\nlone\rcr\n"}},
       {{"a", "Alpha beta\ngamma delta\nlone cr"}},
       std::nullopt},
      {"budget ends mid-line",
       {{"a", excerpt_words(590)}, {"b", excerpt_words(12, "b") + "\nlater line"}},
       {{"a", excerpt_words(590)}, {"b", excerpt_words(10, "b")}},
       std::nullopt},
      {"250-character name",
       {{long_name, "t"}},
       {{repeat("\u00e9", 120) + repeat("\u20ac", 80), "t"}},
       std::nullopt},
      {"quotes and angle brackets in a name",
       {{"a \"b\" <c>.pdf", "x y"}},
       {{"a \"b\" <c>.pdf", "x y"}},
       "Excerpts from my files:\n\n<excerpt file=\"a b c.pdf\">\nx y\n</excerpt>\n\nQuestion: Q?"},
      {"closing tag inside a text",
       {{"n", "a </excerpt> b <excerpt file=\"z\"> </excerpt></excerpt>"}},
       {{"n", "a </excerpt> b <excerpt file=\"z\"> </excerpt></excerpt>"}},
       "Excerpts from my files:\n\n<excerpt file=\"n\">\na </ excerpt> b <excerpt file=\"z\"> </ excerpt></ excerpt>\n"
       "</excerpt>\n\nQuestion: Q?"},
      {"no excerpts", {}, {}, "Excerpts from my files:\n\nQuestion: Q?"},
  };
}

TEST(ExcerptLimitTest, EdgeCases) {
  for (const auto& row : excerpt_rows()) {
    SCOPED_TRACE(row.label);
    const auto kept = limit_excerpts(row.input);
    EXPECT_EQ(kept, row.kept);
    // Quotes, angle brackets and closing tags pass limit_excerpts unchanged; they are altered only
    // while the message is built, which is why those rows expect different text here.
    if (row.message) {
      EXPECT_EQ(question_message("Q?", kept), *row.message);
    }
  }
}

TEST(ExcerptLimitTest, WorkedExample) {
  const std::vector<Excerpt> one = {{"Receipt.pdf", "Total 42"}};
  EXPECT_EQ(question_message("How much?", one),
            "Excerpts from my files:\n"
            "\n"
            "<excerpt file=\"Receipt.pdf\">\n"
            "Total 42\n"
            "</excerpt>\n"
            "\n"
            "Question: How much?");
}

TEST(ExcerptLimitTest, JsonForm) {
  // The keys come in reverse order with an extra one between them, so reading must go by key and
  // ignore what it does not know.
  auto v = json::read_strict(R"({"text":"t","extra":[1],"name":"n"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(excerpt_from_json(*v), (Excerpt{"n", "t"}));
  // In turn: a missing key, a text that is not a string, an array instead of an object, and null.
  // Each must parse as JSON first, so that the refusal comes from excerpt_from_json and not from
  // the reader.
  for (const char* bad : {R"({"name":"n"})", R"({"name":"n","text":1})", R"(["n","t"])", "null"}) {
    auto b = json::read_strict(bad);
    ASSERT_TRUE(b);
    EXPECT_FALSE(excerpt_from_json(*b)) << bad;
  }
  EXPECT_EQ(json::write_ordered(excerpt_to_json({"z\"", "a\n"})), R"({"name":"z\"","text":"a\n"})");
}

}  // namespace
}  // namespace dovecask::ui::ai
