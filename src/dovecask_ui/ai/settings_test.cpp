// The settings record: its reading rules, its written form, loading and saving through the host seam (the node's
// three errors as their sentences), and the view.
#include "dovecask_ui/ai/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dovecask_ui/json/write.hpp"
#include "dovecask_ui/sentences.hpp"
#include "dovecask_ui/testing/fake_host.hpp"

namespace dovecask::ui::ai {
namespace {

namespace s = sentences;
using testing::FakeHost;

const std::string kSecret(kSettingsSecret);

std::string record(std::string_view version = "1", std::string_view extra = "") {
  return std::string("{\"version\":") + std::string(version) +
         ",\"provider\":\"openai\",\"local_url\":\"http://127.0.0.1:1234\",\"local_model\":\"qwen\","
         "\"openai_model\":\"gpt-x\",\"anthropic_model\":\"claude-y\",\"openai_key\":\"sk-1\"" +
         std::string(extra) + "}";
}

TEST(SettingsRecordTest, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain", record(), true},
      {"version 7", record("7"), true},
      {"version 0", record("0"), true},
      {"version 255", record("255"), true},
      {"version 256", record("256"), false},
      {"version 1.5", record("1.5"), false},
      {"version 1.0", record("1.0"), false},
      {"version -1", record("-1"), false},
      {"version string", record("\"1\""), false},
      {"unknown key kept out", record("1", ",\"colour\":{\"a\":[1,2]}"), true},
      {"anthropic_key null", record("1", ",\"anthropic_key\":null"), true},
      {"anthropic_key number", record("1", ",\"anthropic_key\":5"), false},
      {"duplicate key", record("1", ",\"local_model\":\"other\""), false},
      {"duplicate unknown key", record("1", ",\"x\":1,\"x\":2"), false},
      {"trailing white space", record() + " \t\r\n", true},
      {"trailing text", record() + " x", false},
      {"two objects", record() + record(), false},
      {"not JSON", "hello", false},
      {"an array", "[" + record() + "]", false},
      {"empty", "", false},
      {"missing local_model",
       R"({"version":1,"provider":"local","local_url":"","openai_model":"a","anthropic_model":"b"})", false},
      {"missing version",
       R"({"provider":"local","local_url":"","local_model":"","openai_model":"a","anthropic_model":"b"})", false},
      {"provider Local",
       R"({"version":1,"provider":"Local","local_url":"","local_model":"","openai_model":"a","anthropic_model":"b"})",
       false},
      {"provider null",
       R"({"version":1,"provider":null,"local_url":"","local_model":"","openai_model":"a","anthropic_model":"b"})",
       false},
      {"local_url number",
       R"({"version":1,"provider":"off","local_url":1,"local_model":"","openai_model":"a","anthropic_model":"b"})",
       false},
      {"no keys at all",
       R"({"version":1,"provider":"off","local_url":"","local_model":"","openai_model":"a","anthropic_model":"b"})",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_settings(c.text).has_value(), c.ok) << c.name;
  }
  const auto seven = parse_settings(record("7"));
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->version, 7);
  EXPECT_EQ(seven->provider, Provider::Openai);
  EXPECT_EQ(seven->local_url, "http://127.0.0.1:1234");
  EXPECT_EQ(seven->local_model, "qwen");
  EXPECT_EQ(seven->openai_model, "gpt-x");
  EXPECT_EQ(seven->anthropic_model, "claude-y");
  ASSERT_TRUE(seven->openai_key);
  EXPECT_TRUE(*seven->openai_key == std::string_view("sk-1"));
  EXPECT_FALSE(seven->anthropic_key);
  const auto no_keys = parse_settings(cases.back().text);
  ASSERT_TRUE(no_keys);
  EXPECT_FALSE(no_keys->openai_key);
  EXPECT_FALSE(no_keys->anthropic_key);
}

TEST(SettingsRecordTest, WrittenInTheRecordsKeyOrder) {
  StoredSettings st;
  EXPECT_EQ(write_settings(st).view(),
            R"({"version":1,"provider":"local","local_url":"","local_model":"","openai_model":"gpt-4o-mini",)"
            R"("anthropic_model":"claude-sonnet-5-5","openai_key":null,"anthropic_key":null})");
  st.provider = Provider::Anthropic;
  st.anthropic_key.emplace("k\"\\\n\x01\xc3\xa9");
  st.local_model = "m\"";
  const auto text = write_settings(st);
  EXPECT_EQ(text.view(),
            R"({"version":1,"provider":"anthropic","local_url":"","local_model":"m\"","openai_model":"gpt-4o-mini",)"
            R"("anthropic_model":"claude-sonnet-5-5","openai_key":null,"anthropic_key":"k\"\\\n\u0001)"
            "\xc3\xa9\"}");
  const auto back = parse_settings(text.view());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back->anthropic_key == std::string_view("k\"\\\n\x01\xc3\xa9"));
  EXPECT_EQ(back->local_model, "m\"");
}

TEST(SettingsRecordTest, LoadDefaultsSaveAndReload) {
  FakeHost host;
  auto loaded = load_settings(host);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, 1);
  EXPECT_EQ(loaded->provider, Provider::Local);
  EXPECT_EQ(loaded->local_url, "");
  EXPECT_EQ(loaded->openai_model, "gpt-4o-mini");
  EXPECT_EQ(loaded->anthropic_model, "claude-sonnet-5-5");
  EXPECT_EQ(view_of(*loaded), (SettingsView{Provider::Local, "", "", "gpt-4o-mini", "claude-sonnet-5-5", false, false}));
  EXPECT_FALSE(host.stored(kSecret));  // loading never writes

  // A version-7 record with an unknown key: used as it is; the caller's save writes version 1 and drops the key.
  host.put(kSecret, record("7", ",\"colour\":\"red\""));
  loaded = load_settings(host);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->version, 7);
  loaded->version = 1;
  ASSERT_TRUE(save_settings(host, *loaded));
  EXPECT_EQ(*host.stored(kSecret),
            R"({"version":1,"provider":"openai","local_url":"http://127.0.0.1:1234","local_model":"qwen",)"
            R"("openai_model":"gpt-x","anthropic_model":"claude-y","openai_key":"sk-1","anthropic_key":null})");
}

TEST(SettingsRecordTest, FailuresGiveTheirSentences) {
  FakeHost host;
  host.put(kSecret, record() + "x");
  auto damaged = load_settings(host);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().error.sentence(), s::kSettingsDamaged);
  EXPECT_TRUE(damaged.error().damaged);

  struct Case {
    node::NodeError error;
    std::string_view sentence;
  };
  const std::vector<Case> cases = {{node::NodeError::storage("disk gone"), s::kStorage},
                                   {node::NodeError(node::NodeErrorKind::KeyFileProtected), s::kLocked},
                                   {node::NodeError(node::NodeErrorKind::WrongBootPin), s::kWrongPin}};
  for (const auto& c : cases) {
    host.fail_loads(c.error);
    auto l = load_settings(host);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().error.sentence(), c.sentence);
    EXPECT_FALSE(l.error().damaged);
    host.fail_loads(std::nullopt);
    host.fail_saves(c.error);
    auto saved = save_settings(host, StoredSettings{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().sentence(), c.sentence);
    EXPECT_EQ(*host.stored(kSecret), record() + "x");  // the previous value stays
    host.fail_saves(std::nullopt);
  }

  host.set_open(false);
  auto locked = load_settings(host);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().error.sentence(), s::kLocked);
  EXPECT_FALSE(locked.error().damaged);
  auto not_saved = save_settings(host, StoredSettings{});
  ASSERT_FALSE(not_saved);
  EXPECT_EQ(not_saved.error().sentence(), s::kLocked);
  EXPECT_EQ(host.saves(), 0);
}

TEST(SettingsRecordTest, ViewFlagsAndNoKeyInIt) {
  StoredSettings st;
  st.openai_key.emplace("");
  st.anthropic_key.emplace("sk-ant-secret-marker");
  st.local_url = "http://127.0.0.1:11434";
  const auto v = view_of(st);
  EXPECT_FALSE(v.has_openai_key);  // an empty key is no key
  EXPECT_TRUE(v.has_anthropic_key);
  const std::string text = json::write_ordered(to_json(v));
  EXPECT_EQ(text,
            R"({"provider":"local","localUrl":"http://127.0.0.1:11434","localModel":"","openaiModel":"gpt-4o-mini",)"
            R"("anthropicModel":"claude-sonnet-5-5","hasOpenaiKey":false,"hasAnthropicKey":true})");
  EXPECT_EQ(text.find("marker"), std::string::npos);
}

}  // namespace
}  // namespace dovecask::ui::ai
