// ai_ask and ai_forget through the command table against the fake providers on loopback and the faked vault: the
// failures in the order of their steps, the history carried by follow-up questions, modes, headers and the
// excerpts sent, the question's bounds, questions in flight across a forget, and no key in any answer or log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/log_capture.hpp"
#include "dovecask_ui/ai/assistant.hpp"
#include "dovecask_ui/ai/commands.hpp"
#include "dovecask_ui/ai/system_prompt.hpp"
#include "dovecask_ui/ai/target.hpp"
#include "dovecask_ui/ai/test_seams.hpp"
#include "dovecask_ui/ai/transport.hpp"
#include "dovecask_ui/sentences.hpp"
#include "dovecask_ui/testing/fake_host.hpp"
#include "dovecask_ui/testing/ask_fixture.hpp"

namespace dovecask::ui::ai {
namespace ask_test {
namespace {

namespace s = sentences;
using nlohmann::json;
using namespace ai_testing;

// Drives the ask command from its JSON arguments to the request a fake provider receives, then
// checks the reply, the request and the stored history against each other. Most tests build a
// fixture, choose a provider, set the reply for a path and ask. A reply stays in force for its
// path until it is replaced, which several expectations rely on. Failures are checked for what
// they leave alone as well as for their sentence: the history keeps its pairs, and a question
// stopped early sends nothing.
TEST(AiAskTest, FailuresInTheOrderOfTheirSteps) {
  REQUIRE_SEAMS();
  struct Row {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string question;
    json excerpts;
    std::string sentence;
    bool chat_sent;  // whether a request reached a provider's chat endpoint
  };
  const json good = Fixture::default_excerpts();
  // The list is not empty, but no excerpt has text left after trimming, so the outcome must equal
  // that of an empty list.
  const json blank = json::array({json{{"name", "a"}, {"text", " \n\t "}}, json{{"name", "b"}, {"text", ""}}});
  const auto locked = [](Fixture& f) { f.host->set_open(false); };
  const auto off = [](Fixture& f) { f.use("off"); };
  // The early rows carry two faults at once, and the sentence shows which is found first: a blank
  // question in a locked vault must ask for a question, not report the lock. That question also
  // holds U+3000, a space outside ASCII, so trimming has to know Unicode white space.
  const std::vector<Row> rows = {
      {"blank question, even locked", locked, " \n\t\u3000 ", good, std::string(s::kTypeQuestion), false},
      {"no excerpts while locked", locked, "What?", json::array(), std::string(s::kNothingMatches), false},
      {"blank excerpts while off", off, "What?", blank, std::string(s::kNothingMatches), false},
      {"locked", locked, "What?", good, std::string(s::kLocked), false},
      {"damaged settings", [](Fixture& f) { f.host->put(std::string(kSettingsSecret), "{"); }, "What?", good,
       std::string(s::kSettingsDamaged), false},
      {"off, nothing sent", off, "What?", good, std::string(s::kAiOff), false},
      {"transport failure",
       [](Fixture& f) {
         f.use("openai");
#ifdef DC_TEST_SEAMS
         // Both cloud addresses move away from the fake, so the request cannot reach it and its
         // chat count must not rise.
         const std::string gone = "https://localhost:" + std::to_string(closed_port());
         test_seams::set_cloud_bases(gone, gone);
#endif
       },
       "What?", good, std::string(s::kCloudUnreachable), false},
      {"status 500",
       [](Fixture& f) {
         f.use("openai");
         // The body is valid JSON, so only the status can lead to this sentence.
         f.cloud->set_reply(std::string(kChatPath), {500, "{}"});
       },
       "What?", good, "OpenAI" + std::string(s::named::kTrouble), true},
      {"local status 404",
       [](Fixture& f) {
         // Setup runs after the first question went to another provider, so this also switches
         // providers. A 404 from the local app is reported as a missing model.
         f.use("local");
         f.local->set_reply(std::string(kChatPath), {404, "{}"});
       },
       "What?", good, std::string(display_name(Provider::Local)) + std::string(s::named::kNoModel), true},
      {"a 2xx without an answer",
       [](Fixture& f) {
         f.use("openai");
         // Valid JSON and a good status, but no choice to take an answer from.
         f.cloud->set_reply(std::string(kChatPath), {200, R"({"choices":[]})"});
       },
       "What?", good, std::string(s::kNoAnswer), true},
      {"not JSON", [](Fixture& f) {
         // A page that is not JSON must end in the same sentence as a document without an answer.
         f.use("local");
         f.local->set_reply(std::string(kChatPath), {200, "<html>", "text/html"});
       },
       "What?", good, std::string(s::kNoAnswer), true},
      {"a refusal",
       [](Fixture& f) {
         f.use("anthropic");
         // The content is empty here as well; the stop reason alone makes this a refusal and not a
         // missing answer.
         f.cloud->set_reply(std::string(kMessagesPath), {200, R"({"content":[],"stop_reason":"refusal"})"});
       },
       "What?", good, std::string(s::kDeclined), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The setups lock the vault, overwrite settings or change replies, so each row needs its own
    // fixture.
    Fixture f;
    f.use("openai");
    ASSERT_TRUE(f.ask("q1").ok);  // one pair in the history, which no failure may change
    const auto before = f.history->copy().turns;
    // Counted after the first question, so the difference below belongs to the row alone.
    const auto chats_before = f.chats().size();
    row.setup(f);
    const auto reply = f.ask(row.question, row.excerpts);
    EXPECT_FALSE(reply.ok);
    // A failure is sent as a bare JSON string, hence the comparison with the dumped form, quotes
    // included.
    EXPECT_EQ(reply.json, json(row.sentence).dump());
    EXPECT_EQ(f.history->copy().turns, before);
    // Exactly one request is expected where a provider was reached, so a repeated attempt after a
    // failure would be noticed.
    EXPECT_EQ(f.chats().size() - chats_before, row.chat_sent ? 1u : 0u);
  }
}

TEST(AiAskTest, ArgumentsRefusedBeforeTheCommandRuns) {
  REQUIRE_SEAMS();
  // Each row pairs raw argument text with the whole sentence. An empty excerpt list has a valid
  // shape, which is why the first row complains about the question only. A single excerpt outside
  // an array is refused, not wrapped into one.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"excerpts":[]})", "invalid argument `question` of command `ai_ask`: missing required key `question`"},
      {R"({"question":1,"excerpts":[]})", "invalid argument `question` of command `ai_ask`: expected a string, found an integer"},
      {R"({"question":"q"})", "invalid argument `excerpts` of command `ai_ask`: missing required key `excerpts`"},
      {R"({"question":"q","excerpts":{"name":"a","text":"b"}})",
       "invalid argument `excerpts` of command `ai_ask`: expected an array, found an object"},
      {R"({"question":"q","excerpts":[{"name":"a"}]})",
       "invalid argument `excerpts` of command `ai_ask`: expected objects with the strings `name` and `text`"},
      {R"({"question":"q","excerpts":[{"name":"a","text":7}]})",
       "invalid argument `excerpts` of command `ai_ask`: expected objects with the strings `name` and `text`"},
      {R"({"question":"q","excerpts":["a"]})",
       "invalid argument `excerpts` of command `ai_ask`: expected objects with the strings `name` and `text`"},
  };
  for (const auto& [args, problem] : rows) {
    SCOPED_TRACE(args);
    Fixture f;
    f.use("local");
    int loads = 0;
    // Counts how often the vault is read; zero below shows that the arguments were refused before
    // the settings were loaded.
    f.host->on_load([&] { ++loads; });
    auto rt = base::async::testing::make_runtime(1);
    // The raw text goes straight to the command table because the fixture's ask takes a string for
    // the question and could not leave it out or make it a number.
    const auto reply = rt->block_on(f.table.call("ai_ask", args));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, json(problem).dump());
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(f.requests(), 0u);
  }
}

TEST(AiAskTest, FollowUpsCarryTheLastThreeQuestionsAndForgetEndsThat) {
  REQUIRE_SEAMS();
  Fixture f;
  f.use("openai");
  // One question more than the history keeps, so the oldest pair has to go.
  for (int n = 1; n <= 4; ++n) {
    f.cloud->set_reply(std::string(kChatPath), {200, fake_ai::chat_body("a" + std::to_string(n))});
    const auto reply = f.ask("q" + std::to_string(n));
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(json::parse(reply.json).at("answer"), "a" + std::to_string(n));
  }
  // The limit counts pairs, not turns: three questions stay with their three answers, and the
  // first question leaves together with its answer.
  EXPECT_EQ(f.history->copy().turns, pairs({2, 3, 4}));
  ASSERT_TRUE(f.ask("q5").ok);
  // The order of a request is the system prompt, the kept turns from oldest to newest, then the
  // new message. Earlier questions travel bare; only the new one is wrapped with excerpts.
  std::vector<Turn> want = {{"system", std::string(SYSTEM_PROMPT)}};
  for (auto& t : pairs({2, 3, 4})) want.push_back(t);
  want.push_back({"user", message_for("q5")});
  EXPECT_EQ(messages_of(f.chats().back()), want);

  // A failed question in between sends the same history as the next one.
  f.cloud->set_reply(std::string(kChatPath), {500, "{}"});
  EXPECT_FALSE(f.ask("q6").ok);
  f.cloud->set_reply(std::string(kChatPath), {200, fake_ai::chat_body("a7")});
  ASSERT_TRUE(f.ask("q7").ok);
  // The last two requests are the failed q6 and then q7.
  const auto failed = messages_of(f.chats()[f.chats().size() - 2]);
  const auto next = messages_of(f.chats().back());
  ASSERT_EQ(failed.size(), next.size());
  // The final messages are left out because they hold the two different questions. Equal turns
  // before them show that the failure neither added q6 nor pushed out the oldest pair.
  EXPECT_TRUE(std::equal(failed.begin(), failed.end() - 1, next.begin()));

  const auto forgot = f.call("ai_forget", json::object());
  EXPECT_TRUE(forgot.ok);
  EXPECT_EQ(forgot.json, "null");
  EXPECT_TRUE(f.history->copy().turns.empty());
  ASSERT_TRUE(f.ask("q8").ok);
  EXPECT_EQ(messages_of(f.chats().back()),
            (std::vector<Turn>{{"system", std::string(SYSTEM_PROMPT)}, {"user", message_for("q8")}}));
  // No new reply was set after q7, so q8 is answered with a7 as well.
  EXPECT_EQ(f.history->copy().turns, (std::vector<Turn>{{"user", "q8"}, {"assistant", "a7"}}));
}

// An answer holding line breaks, tabs, quotes and other control characters inside it arrives whole.
TEST(AiAskTest, AnAnswerWithControlCharactersArrivesWhole) {
  Fixture f;
  f.use("openai");
  // JSON does not allow a raw control character inside a string, so these must be escaped on the
  // way and restored at each parse. The space after \x01 also ends the hex escape in this literal.
  const std::string answer = "You paid $180.\r\n\tSee [Apex-Plumbing-Invoice.pdf], \"paid\".\x01 Thanks.";
  f.cloud->set_reply(std::string(kChatPath), {200, fake_ai::chat_body(answer)});
  const auto reply = f.ask("How much did I pay the plumber?");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(json::parse(reply.json).at("answer"), answer);
}

TEST(AiAskTest, ModesAnswerersAndHeadersPerProvider) {
  REQUIRE_SEAMS();
  struct Row {
    std::string provider;
    std::string anthropic_model;
    std::string path;
    std::string answer, answerer, mode;
    std::vector<std::pair<std::string, std::string>> headers;  // besides content-type and the transport's own
  };
  // The two Claude rows differ only in the model: claude-sonnet-5-5 adds the beta header and
  // claude-x must go without it.
  const std::vector<Row> rows = {
      {"local", "claude-x", std::string(kChatPath), "local answer", "Your AI app" + kDot + "m-local", "local", {}},
      {"openai", "claude-x", std::string(kChatPath), "openai answer", "OpenAI" + kDot + "gpt-x", "external",
       {{"authorization", "Bearer " + kOpenaiKey}}},
      {"anthropic", "claude-x", std::string(kMessagesPath), "claude answer", "Claude" + kDot + "claude-x", "external",
       {{"x-api-key", kAnthropicKey}, {"anthropic-version", std::string(kAnthropicVersion)}}},
      {"anthropic", "claude-sonnet-5-5", std::string(kMessagesPath), "claude answer",
       "Claude" + kDot + "claude-sonnet-5-5", "external",
       {{"x-api-key", kAnthropicKey},
        {"anthropic-version", std::string(kAnthropicVersion)},
        {"anthropic-beta", std::string(kAnthropicBeta)}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.provider + " " + row.anthropic_model);
    Fixture f;
    f.use(row.provider, row.anthropic_model);
    const auto reply = f.ask(" What is the total?\n");
    ASSERT_TRUE(reply.ok) << reply.json;
    // Parsed in order on purpose: the four keys are also alphabetical, so plain json, which sorts
    // its keys, would accept them in any order.
    const auto out = nlohmann::ordered_json::parse(reply.json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"answer", "answerer", "mode", "sent"}));
    EXPECT_EQ(out["answer"], row.answer);
    EXPECT_EQ(out["answerer"], row.answerer);
    EXPECT_EQ(out["mode"], row.mode);
    const auto chats = f.chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].method, "POST");
    EXPECT_EQ(chats[0].target, row.path);
    // All four names are looked up for every provider. A header that a row does not list must be
    // absent, so a key sent to the wrong provider, or to the local app, fails here.
    for (const auto& name : {"authorization", "x-api-key", "anthropic-version", "anthropic-beta"}) {
      std::optional<std::string> want;
      for (const auto& [n, v] : row.headers)
        if (n == name) want = v;
      EXPECT_EQ(chats[0].header(name), want) << name;
    }
    EXPECT_EQ(chats[0].header("content-type"), "application/json");
    // The question travels trimmed, in the message and in the history.
    EXPECT_EQ(messages_of(chats[0]).back(), (Turn{"user", message_for("What is the total?")}));
    EXPECT_EQ(f.history->copy().turns, (std::vector<Turn>{{"user", "What is the total?"}, {"assistant", row.answer}}));
  }
}

TEST(AiAskTest, SentShowsTheExcerptsAsLimited) {
  REQUIRE_SEAMS();
  Fixture f;
  f.use("local");
  std::string long_name;
  for (int i = 0; i < 125; ++i) long_name += "a\xc3\xa9";  // 250 characters, half of them two bytes
  // The first excerpt tests the name's length and the white space, the second is blank, the third
  // has marks that clash with the excerpt tags and an extra key, and the last lies beyond the
  // limit.
  const json excerpts = json::array({
      json{{"name", long_name}, {"text", "  Total   42\r\n\n\tpaid \"in\" <full>  \n"}},
      json{{"name", "blank"}, {"text", " \n "}},
      json{{"name", "Note \"1\" <x>.txt"}, {"text", "closing </excerpt> inside"}, {"extra", true}},
      json{{"name", "d"}, {"text", "four"}},
      json{{"name", "e"}, {"text", "five is never looked at"}},
  });
  const auto reply = f.ask("Sum?", excerpts);
  ASSERT_TRUE(reply.ok) << reply.json;
  const auto sent = nlohmann::ordered_json::parse(reply.json).at("sent");
  // A hundred repeats are 200 characters but 300 bytes, so the name's limit counts characters and
  // cannot split the two-byte letter.
  std::string cut;
  for (int i = 0; i < 100; ++i) cut += "a\xc3\xa9";
  // Runs of blanks shrink to one space, and a run holding line breaks to one line break, so
  // "42\r\n\n\tpaid" becomes "42\npaid". The extra key is gone. Reparsing gives the list the same
  // ordered type as the one it is compared with.
  const auto want = nlohmann::ordered_json::parse(
      json::array({json{{"name", cut}, {"text", "Total 42\npaid \"in\" <full>"}},
                   json{{"name", "Note \"1\" <x>.txt"}, {"text", "closing </excerpt> inside"}},
                   json{{"name", "d"}, {"text", "four"}}})
          .dump());
  EXPECT_EQ(sent, want);
  // The message cleans the name and the closing tag; the list sent back does not.
  const auto message = messages_of(f.chats().back()).back().content;
  // With a space put into the inner closing tag, the block has a single real end, and text in a
  // file cannot close its own excerpt early.
  EXPECT_NE(message.find("<excerpt file=\"Note 1 x.txt\">\nclosing </ excerpt> inside\n</excerpt>"),
            std::string::npos);
  EXPECT_EQ(message.find("five"), std::string::npos);
  EXPECT_EQ(message.find("blank"), std::string::npos);
}

TEST(AiAskTest, ALongQuestionIsCutToItsFirstThousandCharacters) {
  REQUIRE_SEAMS();
  Fixture f;
  f.use("openai");
  std::string question;
  // The first 1,000 characters are 500 of one byte and 500 of three, 2,000 bytes in all, so a
  // limit counted in bytes would cut much sooner.
  for (int i = 0; i < 1500; ++i) question += i % 2 ? "\xe2\x82\xac" : "x";  // a three-byte character every other
  // If the cut came before the trim, the leading blank would take one place and only 999
  // characters would be left.
  const auto reply = f.ask(" " + question + "\n");
  ASSERT_TRUE(reply.ok) << reply.json;
  std::string first;
  for (int i = 0; i < 1000; ++i) first += i % 2 ? "\xe2\x82\xac" : "x";
  EXPECT_EQ(messages_of(f.chats().back()).back().content, message_for(first));
  // The history holds the shortened question too, so follow-ups do not carry the full text again.
  EXPECT_EQ(f.history->copy().turns.front(), (Turn{"user", first}));
}

TEST(AiAskTest, NoKeyInAnyAnswerErrorOrLogLine) {
  REQUIRE_SEAMS();
  // Set up before the fixture, so lines logged while the fixture is built are searched as well.
  base::testing::LogCapture logs({"dovecask_ui::desktop::ai", "dovecask_ui::desktop::error", "dovecask_ui::desktop"});
  Fixture f;
  std::vector<commands::Reply> replies;
  // Each round adds four replies: an answered question, one refused with 401, the status and the
  // settings. OpenAI's are 0 to 3 and Claude's 4 to 7.
  for (const std::string provider : {"openai", "anthropic"}) {
    f.use(provider);
    replies.push_back(f.ask("Key?"));
    // The 401 stays on this provider's path; the next round uses the other path, so its first
    // question still succeeds.
    f.cloud->set_reply(std::string(provider == "openai" ? kChatPath : kMessagesPath), {401, "{}"});
    replies.push_back(f.ask("Key?"));
    replies.push_back(f.call("ai_status", json::object()));
    replies.push_back(f.call("ai_settings", json::object()));
  }
  const std::string gone = "https://localhost:" + std::to_string(closed_port());
#ifdef DC_TEST_SEAMS
  test_seams::set_cloud_bases(gone, gone);
#endif
  replies.push_back(f.ask("Key?"));
  // The new key holds the word searched for below, so a reply that echoed the form would be
  // caught. The blanks around it make it a key as someone might paste it.
  json form = {{"provider", "openai"}, {"localUrl", ""},  {"localModel", ""}, {"openaiModel", ""},
               {"anthropicModel", ""}, {"openaiKey", " sk-MARKER-new "}};
  replies.push_back(f.call("ai_save_settings", {{"settings", form}}));
  form["provider"] = "local";
  // The form still carries the new key while the local address changes, so this reply, whether it
  // accepts or refuses the address, must not repeat it.
  form["localUrl"] = "http://10.0.0.1";
  replies.push_back(f.call("ai_save_settings", {{"settings", form}}));
  // Two rounds of four, one question to the unreachable cloud and two saves. The fixed indices
  // below depend on this count.
  ASSERT_EQ(replies.size(), 11u);
  EXPECT_TRUE(replies[0].ok);
  EXPECT_TRUE(replies[4].ok);
  EXPECT_FALSE(replies[1].ok);  // 401
  EXPECT_TRUE(replies[9].ok);
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].json.find("MARKER"), std::string::npos) << replies[i].json;
  }
  // Three questions fail in this test, two by a 401 and one for want of a connection, yet the line
  // is expected once.
  EXPECT_EQ(logs.count("AI request failed"), 1u);
  for (const auto& r : logs.records()) EXPECT_EQ(r.text.find("MARKER"), std::string::npos) << r.text;
  // The keys did go where they belong.
  bool bearer = false;
  for (const auto& r : f.chats()) bearer = bearer || r.header("authorization") == "Bearer " + kOpenaiKey;
  // Without this the search would also succeed if no key had ever been used.
  EXPECT_TRUE(bearer);
}

}  // namespace
}  // namespace ask_test
}  // namespace dovecask::ui::ai
