// The command table: strict argument decoding before any body runs, the argument error's text, unknown keys
// ignored, unknown commands, and UiError answers.
#include "dovecask_ui/commands/table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "base/async/runtime.hpp"

namespace dovecask::ui::commands {
namespace {

enum class Mode { Fast, Slow };
// one_of compares whole words, case included, so "fast" matches and "Fast" is an unknown variant.
constexpr std::array<std::pair<std::string_view, Mode>, 2> kModes = {{{"fast", Mode::Fast}, {"slow", Mode::Slow}}};

// Two commands and a count of the bodies that started. The decoders capture this, so the fixture
// must stay where it was built; its atomic member already rules out copying and moving.
struct TableFixture {
  Table table;
  std::atomic<int> bodies{0};

  TableFixture() {
    // Arguments are read in a fixed order and the first bad one returns, so it alone decides the
    // error text.
    table.add("demo", [this](const Args& a) -> std::expected<Body, ArgError> {
      auto question = a.string("question");
      if (!question) return std::unexpected(question.error());
      auto count = a.integer("count");
      if (!count) return std::unexpected(count.error());
      auto mode = a.one_of<Mode>("mode", kModes);
      if (!mode) return std::unexpected(mode.error());
      auto note = a.optional_string("note");
      if (!note) return std::unexpected(note.error());
      // Captures values, not references into the document, because the document's strings are
      // wiped before this body starts.
      return Body([this, q = *question, n = *count, m = *mode, note = *note]() -> asio::awaitable<Outcome> {
        ++bodies;
        nlohmann::ordered_json out;
        out["question"] = q;
        out["count"] = n;
        out["slow"] = m == Mode::Slow;
        // An absent or null note still gives the key, with null as its value.
        out["note"] = note ? nlohmann::ordered_json(*note) : nlohmann::ordered_json();
        co_return out;
      });
    });
    // Decoding succeeds whatever the arguments are; the failure comes from the body, so it is a
    // UiError and the count still rises.
    table.add("refuse", [this](const Args&) -> std::expected<Body, ArgError> {
      return Body([this]() -> asio::awaitable<Outcome> {
        ++bodies;
        co_return std::unexpected(UiError("Ask AI is turned off."));
      });
    });
  }

  // Drives the coroutine to its end on a runtime made for this one call, so tests get a plain
  // Reply.
  Reply call(std::string name, std::string args) {
    auto rt = base::async::Runtime::single_thread();
    return (*rt)->block_on(table.call(std::move(name), std::move(args)));
  }
};

TEST(CommandTableTest, ArgumentsDecodedStrictlyBeforeTheBody) {
  TableFixture f;
  struct Case {
    std::string args;
    std::string error;  // empty: success
  };
  // The members without braces, so that a case can append its own before closing the object, or
  // leave it unclosed to get invalid JSON.
  const std::string base = R"("question":"why","count":3,"mode":"fast")";
  const std::vector<Case> cases = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"note":null,"extra":[1,{"x":2}])" + "}", ""},
      {R"({"count":3,"mode":"fast"})", "invalid argument `question` of command `demo`: missing required key `question`"},
      {R"({"question":5,"count":3,"mode":"fast"})",
       "invalid argument `question` of command `demo`: expected a string, found an integer"},
      {R"({"question":"q","count":1.5,"mode":"fast"})",
       "invalid argument `count` of command `demo`: expected an integer, found a number"},
      {R"({"question":"q","count":1,"mode":"Fast"})", "invalid argument `mode` of command `demo`: unknown variant `Fast`"},
      {R"({"question":"q","count":1,"mode":"fast","note":7})",
       "invalid argument `note` of command `demo`: expected a string or null, found an integer"},
      {"{" + base + R"(,"question":"again"})", "invalid argument `question` of command `demo`: duplicate key"},
      {"{" + base + R"(,"extra":{"a":1,"a":2}})", "invalid argument `extra` of command `demo`: duplicate key"},
      {"[1]", "invalid argument `arguments` of command `demo`: expected an object"},
      {"{" + base, "invalid argument `arguments` of command `demo`: invalid JSON"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so each compares the count with its own starting value.
    const int before = f.bodies.load();
    const Reply r = f.call("demo", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.args << " -> " << r.json;
      EXPECT_EQ(f.bodies.load(), before + 1) << c.args;
    } else {
      EXPECT_FALSE(r.ok) << c.args;
      // The reply carries the error as a JSON string, so the expected text is quoted and escaped
      // the same way.
      EXPECT_EQ(r.json, nlohmann::json(c.error).dump()) << c.args;
      EXPECT_EQ(f.bodies.load(), before) << c.args;  // the body never ran
    }
  }
  // Comparing the whole text also fixes the member order: question, count, slow, note, as the body
  // inserted them.
  const Reply ok = f.call("demo", "{" + base + R"(,"note":"n"})");
  EXPECT_EQ(ok.json, R"({"question":"why","count":3,"slow":false,"note":"n"})");
}

TEST(CommandTableTest, UnknownCommandsAndSentences) {
  TableFixture f;
  const Reply missing = f.call("nope", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, "\"Command nope not found\"");
  const Reply refused = f.call("refuse", "");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "\"Ask AI is turned off.\"");
  // Only refuse reached its body; the unknown name ran none.
  EXPECT_EQ(f.bodies.load(), 1);
}

}  // namespace
}  // namespace dovecask::ui::commands
