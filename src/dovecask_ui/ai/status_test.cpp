// ai_status through the command table: the keys in their order, the mode from the saved provider, readiness and
// its problem, no traffic to a cloud provider, and detection of servers on this computer in a network namespace
// of the test's own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/testing/async_test_util.hpp"
#include "dovecask_ui/ai/commands.hpp"
#include "dovecask_ui/ai/settings.hpp"
#include "dovecask_ui/ai/test_seams.hpp"
#include "dovecask_ui/sentences.hpp"
#include "dovecask_ui/testing/fake_host.hpp"
#include "base/testing/own_netns.hpp"
#include "fake_ai.hpp"

namespace dovecask::ui::ai {
namespace status_test {
namespace {

namespace s = sentences;

// Joins the saved record by plain concatenation with nothing escaped. The two key arguments must
// already be JSON: the default null means no key, and a real key brings its own quotes, as
// R"("sk-1")" does. The other arguments are quoted here, so they must hold nothing that needs
// escaping.
std::string record(const std::string& provider, const std::string& local_url = "",
                   const std::string& local_model = "", const std::string& openai_key = "null",
                   const std::string& anthropic_key = "null") {
  return R"({"version":1,"provider":")" + provider + R"(","local_url":")" + local_url + R"(","local_model":")" +
         local_model + R"(","openai_model":"","anthropic_model":"","openai_key":)" + openai_key +
         R"(,"anthropic_key":)" + anthropic_key + "}";
}

// The rows are compared as text, so key order matters. ordered_json dumps in insertion order,
// while plain nlohmann::json would sort the keys and put answerer first.
std::string status_json(const std::string& mode, bool ready, const std::string& answerer,
                        std::optional<std::string_view> problem) {
  nlohmann::ordered_json o;
  o["mode"] = mode;
  o["ready"] = ready;
  o["answerer"] = answerer;
  // With no problem the key stays in the object with the value null, because a default-constructed
  // json is null.
  o["problem"] = problem ? nlohmann::ordered_json(*problem) : nlohmann::ordered_json();
  return o.dump();
}

struct Row {
  std::string name;
  std::string stored;
  std::string want;
};

// Each row's record saved, then ai_status; the replies in order.
std::vector<commands::Reply> run_rows(const std::vector<Row>& rows) {
  // One host and one table serve the whole list, so a row passes only if ai_status reads the
  // settings again instead of keeping those of the row before.
  auto host = std::make_shared<testing::FakeHost>();
  commands::Table table;
  add_commands(table, host);
  auto rt = base::async::testing::make_runtime(2);
  std::vector<commands::Reply> out;
  for (const auto& row : rows) {
    host->put(std::string(kSettingsSecret), row.stored);
    // Waits for the reply before the loop stores the next record, so each reply belongs to its own
    // row.
    out.push_back(rt->block_on(table.call("ai_status", "{}")));
  }
  return out;
}

void check(const std::vector<Row>& rows, const std::vector<commands::Reply>& replies) {
  // The fatal check leaves this function before the loop could index past the end of a shorter
  // reply list.
  ASSERT_EQ(replies.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(replies[i].ok);
    EXPECT_EQ(replies[i].json, rows[i].want);
  }
}

TEST(AiStatusTest, CloudProvidersAndOffWithoutTraffic) {
#ifdef DC_TEST_SEAMS
  // Both cloud providers aimed at a fake that records whatever reaches it.
  auto fake = fake_ai::Server::start({});
  ASSERT_TRUE(fake) << fake.error();
  // Both providers share one fake, so a single pair of counts covers them. The override is global
  // to the process and has to be set before the commands run.
  test_seams::set_cloud_bases((*fake)->base_url(), (*fake)->base_url());
#endif
  const std::string dot = " \xc2\xb7 ";
  // Each row without the needed key still differs in what else is saved: "anthropic without a key"
  // holds an OpenAI key, which must not count. No row saves a model, so the ready ones show the
  // defaults, such as gpt-4o-mini.
  const std::vector<Row> rows = {
      {"off", record("off"), status_json("off", false, "", s::kAiOff)},
      {"off with keys", record("off", "", "", R"("sk-1")", R"("sk-2")"), status_json("off", false, "", s::kAiOff)},
      {"openai with a key and no model", record("openai", "", "", R"("sk-1")"),
       status_json("external", true, "OpenAI" + dot + "gpt-4o-mini", std::nullopt)},
      {"openai without a key", record("openai"), status_json("external", false, "", s::kOpenaiNotSetUp)},
      {"anthropic without a key", record("anthropic", "", "", R"("sk-1")"),
       status_json("external", false, "", s::kClaudeNotSetUp)},
      {"anthropic with a key", record("anthropic", "", "", "null", R"("sk-2")"),
       status_json("external", true, "Claude" + dot + "claude-sonnet-5-5", std::nullopt)},
  };
  check(rows, run_rows(rows));
#ifdef DC_TEST_SEAMS
  // Connections are counted as well as requests, since one opened without sending anything would
  // leave the request list empty.
  EXPECT_EQ((*fake)->connections(), 0u);
  EXPECT_TRUE((*fake)->requests().empty());
  test_seams::reset();
#endif
}

TEST(AiStatusTest, LockedOrDamagedFailsTheCommand) {
  auto host = std::make_shared<testing::FakeHost>();
  commands::Table table;
  add_commands(table, host);
  auto rt = base::async::testing::make_runtime(1);
  host->put(std::string(kSettingsSecret), "{\"version\":");
  auto reply = rt->block_on(table.call("ai_status", "{}"));
  EXPECT_FALSE(reply.ok);
  // A failed command also replies in JSON: the sentence as one quoted string, hence the dump of a
  // bare string.
  EXPECT_EQ(reply.json, nlohmann::json(s::kSettingsDamaged).dump());
  // The damaged record is still stored while the host is closed, so the second reply shows that
  // being locked is reported ahead of the damage.
  host->set_open(false);
  reply = rt->block_on(table.call("ai_status", "{}"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, nlohmann::json(s::kLocked).dump());
}

// Gives null when the server can't start. ADD_FAILURE records that without returning, which the
// ASSERT macros can't do in a function with a return value, so callers must test the pointer.
std::unique_ptr<fake_ai::Server> local_fake(std::uint16_t port, const std::vector<std::string>& models) {
  auto s = fake_ai::Server::start({"127.0.0.1", port, std::nullopt});
  if (!s) {
    ADD_FAILURE() << s.error();
    return nullptr;
  }
  (*s)->set_reply("/v1/models", fake_ai::Reply{200, fake_ai::models_body(models)});
  return std::move(*s);
}

TEST(AiStatusTest, ServersOnThisComputer) {
  const std::string dot = " \xc2\xb7 ";
  const std::vector<Row> nothing = {
      {"nothing running", record("local"), status_json("local", false, "", s::kNoLocalApp)},
      {"nothing at the saved address", record("local", "http://127.0.0.1:8080"),
       status_json("local", false, "", s::kNoLocalApp)},
  };
  // The fake lists no models here, so the second row shows that a saved model name alone is enough
  // to be ready.
  const std::vector<Row> lm_only = {
      {"only LM Studio, no model", record("local"),
       status_json("local", false, "", "LM Studio" + std::string(s::named::kNoModelDownloaded))},
      {"only LM Studio, a saved model", record("local", "", "qwen"),
       status_json("local", true, "LM Studio" + dot + "qwen", std::nullopt)},
  };
  // Both servers run in this stage. With no address saved Ollama is picked; with port 1234 saved
  // LM Studio is picked, even though it has no model and Ollama has two.
  const std::vector<Row> ollama = {
      {"Ollama with models", record("local"), status_json("local", true, "Ollama" + dot + "llama3", std::nullopt)},
      {"Ollama with a saved model", record("local", "", "phi"),
       status_json("local", true, "Ollama" + dot + "phi", std::nullopt)},
      {"saved address of LM Studio", record("local", "http://127.0.0.1:1234"),
       status_json("local", false, "", "LM Studio" + std::string(s::named::kNoModelDownloaded))},
  };
  std::vector<commands::Reply> r_nothing, r_lm, r_ollama;
  // The stages depend on their order: the first needs both ports silent, and each server then
  // stays up until the lambda ends. An early return leaves later reply lists empty, which check
  // reports as a size mismatch.
  const bool ran = base::testing::in_own_netns([&] {
    r_nothing = run_rows(nothing);
    auto lm = local_fake(1234, {});
    if (!lm) return;
    r_lm = run_rows(lm_only);
    auto ol = local_fake(11434, {"llama3", "phi"});
    if (!ol) return;
    r_ollama = run_rows(ollama);
  });
  // Must come before the checks, because without the namespace the reply lists are empty and would
  // fail them.
  if (!ran) GTEST_SKIP() << "needs root to make a network namespace of its own (unshare); skipped";
  check(nothing, r_nothing);
  check(lm_only, r_lm);
  check(ollama, r_ollama);
}

}  // namespace
}  // namespace status_test
}  // namespace dovecask::ui::ai
