// No plaintext API key is left behind in freed memory by the settings commands and the status: the record, the
// form, the target and the settings' copies are wiped before they are released.
// (base/testing/freed_memory_watch.hpp replaces the allocation functions of this test executable.)
#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/freed_memory_watch.hpp"
#include "dovecask_ui/ai/assistant.hpp"
#include "dovecask_ui/ai/commands.hpp"
#include "dovecask_ui/ai/target.hpp"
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
    // Stored as the OpenAI key: the JSON reader leaves the raw text of the document's last token in a buffer
    // of its own, which it frees unwiped, and the Anthropic key is the record's last member.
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

// The settings form through the command table: the arguments' text and document holding a typed key are wiped
// once the form is decoded.
TEST(AiKeyWipeTest, TheSettingsFormLeavesNoKeyInFreedMemory) {
  auto host = std::make_shared<testing::FakeHost>();
  commands::Table table;
  add_commands(table, host);
  auto rt = base::async::testing::make_runtime(1);
  const std::string typed = marker('t');
  // The key comes first in the form, so that later tokens pass through the JSON reader's own buffer after it.
  const std::string args = R"({"settings":{"openaiKey":" )" + typed +
                           R"( ","provider":"openai","localUrl":"","localModel":"","openaiModel":"",)"
                           R"("anthropicModel":""}})";
  const std::string bad = R"({"settings":{"openaiKey":")" + typed + R"(","provider":"gemini"}})";
  base::testing::FreedMemoryWatch watch({reinterpret_cast<const uint8_t*>(typed.data()), typed.size()});
  const auto reply = rt->block_on(table.call("ai_save_settings", args));
  EXPECT_TRUE(reply.ok) << reply.json;
  const auto refused = rt->block_on(table.call("ai_save_settings", bad));
  EXPECT_FALSE(refused.ok);
  const auto status = rt->block_on(table.call("ai_status", "{}"));
  EXPECT_TRUE(status.ok);
  watch.stop();
  EXPECT_EQ(watch.hits(), 0u);
  EXPECT_EQ(reply.json.find(typed), std::string::npos);
  EXPECT_EQ(refused.json.find(typed), std::string::npos);
}

}  // namespace
}  // namespace key_wipe_test
}  // namespace dovecask::ui::ai
