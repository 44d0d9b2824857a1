// No plaintext API key is left behind in freed memory by the settings commands and the status: the record, the
// form, the target and the settings' copies are wiped before they are released.
// (base/testing/freed_memory_watch.hpp replaces the allocation functions of this test executable.)
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "base/async/testing/async_test_util.hpp"
#include "base/secret.hpp"
#include "base/testing/freed_memory_watch.hpp"
#include "dovecask_ui/ai/assistant.hpp"
#include "dovecask_ui/ai/commands.hpp"
#include "dovecask_ui/ai/target.hpp"
#include "dovecask_ui/json/read.hpp"
#include "dovecask_ui/testing/fake_host.hpp"

namespace dovecask::ui::ai {
namespace key_wipe_test {
namespace {

// Built at run time so that no constant of the program holds it.
std::string marker(char tag) { return std::string("sk-WIPE-") + tag + "-" + std::to_string(0x5eed17 * 3); }

TEST(AiKeyWipeTest, SettingsAndStatusLeaveNoKeyInFreedMemory) {
  auto host = std::make_shared<testing::FakeHost>();
  const std::string stored = marker('o');
  const std::string typed = marker('a');
  const std::string padded = "  " + typed + "  ";  // as typed; outlives the watches
  host->put(std::string(kSettingsSecret),
            R"({"version":1,"provider":"openai","local_url":"","local_model":"","openai_model":"",)"
            R"("anthropic_model":"","openai_key":")" + stored + R"(","anthropic_key":null})");
  auto rt = base::async::testing::make_runtime(1);
  for (const std::string* key : {&stored, &typed}) {
    SCOPED_TRACE(*key);
    base::testing::FreedMemoryWatch watch({reinterpret_cast<const uint8_t*>(key->data()), key->size()});
    EXPECT_TRUE(show_settings(*host));
    const auto st = rt->block_on(status(host));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->ready);
    SettingsInput keep;
    keep.provider = Provider::Openai;
    EXPECT_TRUE(save_settings_input(*host, std::move(keep)));
    // Stored as the OpenAI key, a member in the middle of the record (the last member has its own test below).
    SettingsInput add;
    add.provider = Provider::Openai;
    add.openai_key.emplace(padded);
    EXPECT_TRUE(save_settings_input(*host, std::move(add)));
    const auto again = rt->block_on(status(host));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ready);
    watch.stop();
    EXPECT_EQ(watch.hits(), 0u);
  }
}

// The key as the last member of the stored record (the Anthropic key), which is the last string the JSON reader
// sees: loading, showing, the status and a save that keeps it leave no copy behind.
TEST(AiKeyWipeTest, AKeyThatIsTheRecordsLastMemberLeavesNoCopyInFreedMemory) {
  auto host = std::make_shared<testing::FakeHost>();
  const std::string stored = marker('l');
  host->put(std::string(kSettingsSecret),
            R"({"version":1,"provider":"anthropic","local_url":"","local_model":"","openai_model":"",)"
            R"("anthropic_model":"","openai_key":null,"anthropic_key":")" + stored + R"("})");
  auto rt = base::async::testing::make_runtime(1);
  base::testing::FreedMemoryWatch watch({reinterpret_cast<const uint8_t*>(stored.data()), stored.size()});
  EXPECT_TRUE(show_settings(*host));
  const auto st = rt->block_on(status(host));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ready);
  SettingsInput keep;
  keep.provider = Provider::Anthropic;
  EXPECT_TRUE(save_settings_input(*host, std::move(keep)));
  watch.stop();
  EXPECT_EQ(watch.hits(), 0u);
}

// The strict reader itself, on documents whose last string is a key, that fail after a key, or that hold a key
// long enough to outgrow any small buffer: no copy of the key is freed unwiped, whether the read succeeds or not.
TEST(AiKeyWipeTest, TheStrictReaderLeavesNoCopyOfAStringInFreedMemory) {
  const std::string key = marker('r');
  const std::string longer = key + std::string(300, 'x');
  struct Row {
    std::string text;
    bool ok;
  } rows[] = {
      {R"({"a":"b","key":")" + key + R"("})", true},
      {R"(")" + key + R"(")", true},
      {R"(["x",")" + longer + R"("])", true},
      {R"({"key":")" + key + R"(",})", false},
      {R"({"key":")" + key + R"(","key":1})", false},
      {R"({"key":")" + key + R"(" "x":1})", false},
      {R"({"key":")" + key, false},
      {R"([")" + key + R"(\q"])", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    base::testing::FreedMemoryWatch watch({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
    {
      auto doc = json::read_strict(r.text);
      EXPECT_EQ(doc.has_value(), r.ok);
      // What a caller holding a key does with the document it got: wipe its strings before dropping it.
      if (doc) {
        std::vector<nlohmann::json*> todo{&*doc};
        while (!todo.empty()) {
          nlohmann::json* v = todo.back();
          todo.pop_back();
          if (v->is_string()) base::secure_clear(v->get_ref<std::string&>());
          else if (v->is_structured())
            for (auto& child : *v) todo.push_back(&child);
        }
      }
    }
    watch.stop();
    EXPECT_EQ(watch.hits(), 0u);
  }
}

// The settings form through the command table: the arguments' text and document holding a typed key are wiped
// once the form is decoded.
TEST(AiKeyWipeTest, TheSettingsFormLeavesNoKeyInFreedMemory) {
  auto host = std::make_shared<testing::FakeHost>();
  commands::Table table;
  add_commands(table, host);
  auto rt = base::async::testing::make_runtime(1);
  const std::string typed = marker('t');
  // The key first in the form, as the last member, and in a form that does not read.
  const std::string args = R"({"settings":{"openaiKey":" )" + typed +
                           R"( ","provider":"openai","localUrl":"","localModel":"","openaiModel":"",)"
                           R"("anthropicModel":""}})";
  const std::string bad = R"({"settings":{"openaiKey":")" + typed + R"(","provider":"gemini"}})";
  // The key as the form's last member, and in a form that is not JSON after it.
  const std::string last = R"({"settings":{"provider":"openai","localUrl":"","localModel":"","openaiModel":"",)"
                           R"("anthropicModel":"","openaiKey":")" + typed + R"("}})";
  const std::string broken = R"({"settings":{"openaiKey":")" + typed + R"(",}})";
  base::testing::FreedMemoryWatch watch({reinterpret_cast<const uint8_t*>(typed.data()), typed.size()});
  const auto reply = rt->block_on(table.call("ai_save_settings", args));
  EXPECT_TRUE(reply.ok) << reply.json;
  const auto refused = rt->block_on(table.call("ai_save_settings", bad));
  EXPECT_FALSE(refused.ok);
  const auto status = rt->block_on(table.call("ai_status", "{}"));
  EXPECT_TRUE(status.ok);
  const auto as_last = rt->block_on(table.call("ai_save_settings", last));
  EXPECT_TRUE(as_last.ok) << as_last.json;
  const auto not_json = rt->block_on(table.call("ai_save_settings", broken));
  EXPECT_FALSE(not_json.ok);
  watch.stop();
  EXPECT_EQ(watch.hits(), 0u);
  EXPECT_EQ(reply.json.find(typed), std::string::npos);
  EXPECT_EQ(refused.json.find(typed), std::string::npos);
  EXPECT_EQ(as_last.json.find(typed), std::string::npos);
  EXPECT_EQ(not_json.json.find(typed), std::string::npos);
}

}  // namespace
}  // namespace key_wipe_test
}  // namespace dovecask::ui::ai
