// ai_settings and ai_save_settings through the command table against the faked vault: keys kept, replaced and
// removed under every provider, the checks in their order, the damaged and the older record, the strict form,
// and overlapping saves.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "dovecask_ui/ai/assistant.hpp"
#include "dovecask_ui/ai/commands.hpp"
#include "dovecask_ui/sentences.hpp"
#include "dovecask_ui/testing/fake_host.hpp"

namespace dovecask::ui::ai {
namespace settings_commands_test {
namespace {

namespace s = sentences;
using nlohmann::json;

const std::string kSecret(kSettingsSecret);

struct Fixture {
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  commands::Table table;
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  Fixture() { add_commands(table, host); }

  commands::Reply call(const std::string& name, const json& args) {
    return rt->block_on(table.call(name, args.dump()));
  }
  // The stored record, read back.
  std::optional<StoredSettings> stored() const {
    const auto text = host->stored(kSecret);
    if (!text) return std::nullopt;
    return parse_settings(*text);
  }
};

// A whole form: provider and the four texts; keys are added by the caller.
json form(std::string provider, std::string local_url = "", std::string local_model = "",
          std::string openai_model = "", std::string anthropic_model = "") {
  return json{{"provider", provider},           {"localUrl", local_url},
              {"localModel", local_model},      {"openaiModel", openai_model},
              {"anthropicModel", anthropic_model}};
}

std::string record(const std::string& provider, const std::string& openai_key, const std::string& anthropic_key,
                   int version = 1) {
  return R"({"version":)" + std::to_string(version) + R"(,"provider":")" + provider +
         R"(","local_url":"","local_model":"","openai_model":"gpt-x","anthropic_model":"claude-x","openai_key":)" +
         openai_key + R"(,"anthropic_key":)" + anthropic_key + "}";
}

std::optional<std::string> key_text(const std::optional<base::SecretString>& k) {
  if (!k) return std::nullopt;
  return std::string(k->view());
}

TEST(AiSettingsCommandsTest, KeysKeptReplacedAndRemovedUnderEachProvider) {
  enum class Op { Absent, Null, Replace, Blank };
  const std::pair<Op, std::string> ops[] = {
      {Op::Absent, "absent"}, {Op::Null, "null"}, {Op::Replace, "replace"}, {Op::Blank, "blank"}};
  for (const std::string provider : {"local", "openai", "anthropic", "off"}) {
    for (const std::string which : {"openaiKey", "anthropicKey"}) {
      for (const auto& [op, op_name] : ops) {
        SCOPED_TRACE(provider + " " + which + " " + op_name);
        Fixture f;
        f.host->put(kSecret, record("off", R"("sk-old-o")", R"("sk-old-a")"));
        json args = form(provider);
        if (op == Op::Null) args[which] = nullptr;
        if (op == Op::Replace) args[which] = "  sk-new\t\n";
        if (op == Op::Blank) args[which] = " \n ";
        const auto reply = f.call("ai_save_settings", {{"settings", args}});
        const bool openai = which == "openaiKey";
        const std::optional<std::string> old = openai ? "sk-old-o" : "sk-old-a";
        const std::optional<std::string> want = op == Op::Replace ? std::optional<std::string>("sk-new")
                                                : op == Op::Blank ? std::nullopt
                                                                  : old;
        const bool refused = !want && ((openai && provider == "openai") || (!openai && provider == "anthropic"));
        if (refused) {
          EXPECT_FALSE(reply.ok);
          EXPECT_EQ(reply.json, json(openai ? s::kPasteOpenaiKey : s::kPasteAnthropicKey).dump());
          EXPECT_EQ(f.host->saves(), 0);
          EXPECT_EQ(f.host->stored(kSecret), record("off", R"("sk-old-o")", R"("sk-old-a")"));
          continue;
        }
        ASSERT_TRUE(reply.ok) << reply.json;
        const auto st = f.stored();
        ASSERT_TRUE(st);
        EXPECT_EQ(to_string(st->provider), provider);
        EXPECT_EQ(key_text(openai ? st->openai_key : st->anthropic_key), want);
        EXPECT_EQ(key_text(openai ? st->anthropic_key : st->openai_key), openai ? "sk-old-a" : "sk-old-o");
        const json view = json::parse(reply.json);
        EXPECT_EQ(view[openai ? "hasOpenaiKey" : "hasAnthropicKey"], want.has_value());
        EXPECT_EQ(view[openai ? "hasAnthropicKey" : "hasOpenaiKey"], true);
      }
    }
  }
}

TEST(AiSettingsCommandsTest, SaveEdgeCases) {
  struct Row {
    std::string name;
    std::optional<std::string> before;  // stored text
    json args;
    std::string answer;                 // the reply's JSON text
    std::optional<std::string> after;   // the stored text afterwards (nothing: as before)
  };
  const std::string none = R"("openai_key":null,"anthropic_key":null})";
  const auto saved = [&](const std::string& provider, const std::string& url, const std::string& local_model,
                         const std::string& om, const std::string& am, const std::string& keys) {
    return R"({"version":1,"provider":")" + provider + R"(","local_url":")" + url + R"(","local_model":")" +
           local_model + R"(","openai_model":")" + om + R"(","anthropic_model":")" + am + R"(",)" + keys;
  };
  const auto view = [](const std::string& provider, const std::string& url, const std::string& local_model,
                       const std::string& om, const std::string& am, bool ho, bool ha) {
    return nlohmann::ordered_json::parse(R"({"provider":")" + provider + R"(","localUrl":")" + url + R"(","localModel":")" +
                       local_model + R"(","openaiModel":")" + om + R"(","anthropicModel":")" + am +
                       R"(","hasOpenaiKey":)" + (ho ? "true" : "false") + R"(,"hasAnthropicKey":)" +
                       (ha ? "true" : "false") + "}")
        .dump();
  };
  json with_openai = form("openai", "", "", "", "");
  with_openai["openaiKey"] = " sk-o ";
  json with_anthropic = form("anthropic", "", "", " gpt-5 ", "  ");
  with_anthropic["anthropicKey"] = "\u3000sk-a\u00a0";
  json blank_openai = form("openai");
  blank_openai["openaiKey"] = "   ";
  json blank_local = form("local");
  blank_local["openaiKey"] = "";
  json unknown = form("local");
  unknown["color"] = "blue";

  const std::vector<Row> rows = {
      {"off with nothing set", std::nullopt, {{"settings", form("off")}},
       view("off", "", "", "gpt-4o-mini", "claude-sonnet-5-5", false, false),
       saved("off", "", "", "gpt-4o-mini", "claude-sonnet-5-5", none)},
      {"keys and models trimmed, model defaults", std::nullopt, {{"settings", with_openai}},
       view("openai", "", "", "gpt-4o-mini", "claude-sonnet-5-5", true, false),
       saved("openai", "", "", "gpt-4o-mini", "claude-sonnet-5-5", R"("openai_key":"sk-o","anthropic_key":null})")},
      {"Unicode white space trimmed", std::nullopt, {{"settings", with_anthropic}},
       view("anthropic", "", "", "gpt-5", "claude-sonnet-5-5", false, true),
       saved("anthropic", "", "", "gpt-5", "claude-sonnet-5-5", R"("openai_key":null,"anthropic_key":"sk-a"})")},
      {"blank key with openai saves nothing", record("local", R"("sk-1")", "null"),
       {{"settings", blank_openai}}, json(s::kPasteOpenaiKey).dump(), std::nullopt},
      {"blank key with local removes it", record("local", R"("sk-1")", "null"), {{"settings", blank_local}},
       view("local", "", "", "gpt-4o-mini", "claude-sonnet-5-5", false, false),
       saved("local", "", "", "gpt-4o-mini", "claude-sonnet-5-5", none)},
      {"local model stays empty, blank address without the rule", std::nullopt,
       {{"settings", form("local", " \t\n", "", "m1", "m2")}},
       view("local", "", "", "m1", "m2", false, false), saved("local", "", "", "m1", "m2", none)},
      {"address cut to its base", std::nullopt,
       {{"settings", form("local", " http://LOCALHOST:1234/v1/ ", " llama3 ", "m1", "m2")}},
       view("local", "http://localhost:1234", "llama3", "m1", "m2", false, false),
       saved("local", "http://localhost:1234", "llama3", "m1", "m2", none)},
      {"refused address saves nothing", record("off", "null", "null"),
       {{"settings", form("local", "http://192.168.1.20:11434")}}, json(s::kNotLocalAddress).dump(), std::nullopt},
      {"refused address before the key check", std::nullopt,
       {{"settings", form("openai", "http://example.com")}}, json(s::kNotLocalAddress).dump(), std::nullopt},
      {"damaged record overwritten, left-out keys unset", std::string("{\"version\":1,"),
       {{"settings", form("local")}}, view("local", "", "", "gpt-4o-mini", "claude-sonnet-5-5", false, false),
       saved("local", "", "", "gpt-4o-mini", "claude-sonnet-5-5", none)},
      {"damaged record: no key to keep for openai", std::string("[]"), {{"settings", form("openai")}},
       json(s::kPasteOpenaiKey).dump(), std::nullopt},
      {"version 7 saved back as 1 with its keys", record("openai", R"("sk-7")", R"("sk-8")", 7),
       {{"settings", form("openai")}}, view("openai", "", "", "gpt-4o-mini", "claude-sonnet-5-5", true, true),
       saved("openai", "", "", "gpt-4o-mini", "claude-sonnet-5-5", R"("openai_key":"sk-7","anthropic_key":"sk-8"})")},
      {"unknown keys ignored", std::nullopt, {{"settings", unknown}, {"extra", 1}},
       view("local", "", "", "gpt-4o-mini", "claude-sonnet-5-5", false, false),
       saved("local", "", "", "gpt-4o-mini", "claude-sonnet-5-5", none)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    if (row.before) f.host->put(kSecret, *row.before);
    const auto reply = f.call("ai_save_settings", row.args);
    EXPECT_EQ(reply.json, row.answer);
    EXPECT_EQ(reply.ok, row.after.has_value());
    EXPECT_EQ(f.host->stored(kSecret), row.after ? row.after : row.before);
    EXPECT_EQ(f.host->saves(), row.after ? 1 : 0);
  }
}

TEST(AiSettingsCommandsTest, FormsRefusedBeforeTheCommandRuns) {
  json no_model = form("local");
  no_model.erase("localModel");
  json bad_key = form("local");
  bad_key["openaiKey"] = 5;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"settings":{"provider":"gemini","localUrl":"","localModel":"","openaiModel":"","anthropicModel":""}})",
       "invalid argument `settings` of command `ai_save_settings`: key `provider`: unknown variant `gemini`"},
      {json{{"settings", no_model}}.dump(),
       "invalid argument `settings` of command `ai_save_settings`: key `localModel`: missing required key "
       "`localModel`"},
      {json{{"settings", bad_key}}.dump(),
       "invalid argument `settings` of command `ai_save_settings`: key `openaiKey`: expected a string or null, "
       "found an integer"},
      {R"({})", "invalid argument `settings` of command `ai_save_settings`: missing required key `settings`"},
      {R"({"settings":"local"})",
       "invalid argument `settings` of command `ai_save_settings`: expected an object, found a string"},
      {R"({"settings":{"provider":"off","provider":"local","localUrl":"","localModel":"","openaiModel":"",)"
       R"("anthropicModel":""}})",
       "invalid argument `settings` of command `ai_save_settings`: duplicate key"},
  };
  for (const auto& [args, problem] : rows) {
    SCOPED_TRACE(args);
    Fixture f;
    f.host->put(kSecret, record("off", R"("sk-1")", "null"));
    int loads = 0;
    f.host->on_load([&] { ++loads; });
    const auto reply = f.rt->block_on(f.table.call("ai_save_settings", args));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(json::parse(reply.json).get<std::string>().rfind(problem, 0), 0u) << reply.json;
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(f.host->saves(), 0);
  }
}

TEST(AiSettingsCommandsTest, ShowingTheSettings) {
  Fixture f;
  auto reply = f.call("ai_settings", json::object());
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, R"({"provider":"local","localUrl":"","localModel":"","openaiModel":"gpt-4o-mini",)"
                        R"("anthropicModel":"claude-sonnet-5-5","hasOpenaiKey":false,"hasAnthropicKey":false})");
  f.host->put(kSecret, record("anthropic", "null", R"("sk-marker-123")"));
  reply = f.call("ai_settings", json::object());
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, R"({"provider":"anthropic","localUrl":"","localModel":"","openaiModel":"gpt-x",)"
                        R"("anthropicModel":"claude-x","hasOpenaiKey":false,"hasAnthropicKey":true})");
  f.host->put(kSecret, "{\"version\":1");
  reply = f.call("ai_settings", json::object());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, json(s::kSettingsDamaged).dump());
  f.host->set_open(false);
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"ai_settings", json::object()}, {"ai_save_settings", {{"settings", form("off")}}}}) {
    reply = f.call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.json, json(s::kLocked).dump()) << name;
  }
  EXPECT_EQ(f.host->saves(), 0);
}

TEST(AiSettingsCommandsTest, NodeErrorsWhileReadingOrSaving) {
  Fixture f;
  f.host->fail_loads(node::NodeError::storage("disk"));
  auto reply = f.call("ai_save_settings", {{"settings", form("off")}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, json(s::kStorage).dump());
  f.host->fail_loads(std::nullopt);
  f.host->fail_saves(node::NodeError::storage("disk"));
  reply = f.call("ai_save_settings", {{"settings", form("off")}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, json(s::kStorage).dump());
  EXPECT_FALSE(f.host->stored(kSecret));
}

// Two saves that overlap: the first has read the record when the second one starts. Neither may lose the key
// the other one set.
TEST(AiSettingsCommandsTest, OverlappingSavesKeepBothKeys) {
  Fixture f;
  f.host->put(kSecret, record("off", "null", "null"));
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  bool first_load = true;
  std::thread second;
  f.host->on_load([&] {
    {
      std::lock_guard l(mu);
      if (!first_load) return;
      first_load = false;
    }
    second = std::thread([&] {
      SettingsInput in;
      in.provider = Provider::Anthropic;
      in.anthropic_key.emplace("sk-second");
      const auto saved = save_settings_input(*f.host, std::move(in));
      EXPECT_TRUE(saved);
      std::lock_guard l(mu);
      second_done = true;
      cv.notify_all();
    });
    // The second save either runs now, between this read and this write, or waits for this save to end; give
    // it the chance to run now.
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::milliseconds(500), [&] { return second_done; });
  });
  SettingsInput first;
  first.provider = Provider::Openai;
  first.openai_key.emplace("sk-first");
  const auto saved = save_settings_input(*f.host, std::move(first));
  second.join();
  ASSERT_TRUE(saved);
  const auto st = f.stored();
  ASSERT_TRUE(st);
  EXPECT_EQ(key_text(st->openai_key), "sk-first");
  EXPECT_EQ(key_text(st->anthropic_key), "sk-second");
  EXPECT_EQ(f.host->saves(), 2);
}

}  // namespace
}  // namespace settings_commands_test
}  // namespace dovecask::ui::ai
