// Target resolution: every provider's row, the answerer's name, and each sentence, with detection replaced by a
// scripted list of servers.
#include "dovecask_ui/ai/target.hpp"

#include <gtest/gtest.h>

#include "base/async/testing/async_test_util.hpp"
#include "dovecask_ui/sentences.hpp"

namespace dovecask::ui::ai {
namespace {

namespace s = sentences;

// The two servers list different models, so the model in a result also tells which server was
// chosen.
const LocalServer kOllama{"Ollama", "http://127.0.0.1:11434", {"llama3", "phi"}};
const LocalServer kLmStudio{"LM Studio", "http://127.0.0.1:1234", {"lm"}};

struct Scripted {
  std::vector<LocalServer> servers;
  // Grows with each call, so it shows both how often detection ran and with what.
  std::vector<std::string> asked;  // the saved addresses detection was given
};

std::expected<Target, UiError> resolve_with(const StoredSettings& st, Scripted& script) {
  // This lambda is a coroutine and reads its capture through the closure, so the closure must last
  // as long as the wait. resolve holds its own copy of the detector, and script belongs to the
  // caller, who continues only after block_on returns.
  Detector d = [&script](std::string saved) -> asio::awaitable<std::vector<LocalServer>> {
    script.asked.push_back(saved);
    co_return script.servers;
  };
  auto rt = base::async::testing::make_runtime(1);
  return rt->block_on(resolve(st, d));
}

StoredSettings with(Provider p) {
  StoredSettings st;
  st.provider = p;
  return st;
}

TEST(ResolveTest, CloudRowsAndTheirSentences) {
  // Shared by all cases of this test, so the check at the end covers every call made before it.
  Scripted none;
  // Off, whatever else is saved.
  auto off = with(Provider::Off);
  off.openai_key.emplace("k");
  off.anthropic_key.emplace("k");
  EXPECT_EQ(resolve_with(off, none).error().sentence(), s::kAiOff);

  auto openai = with(Provider::Openai);
  EXPECT_EQ(resolve_with(openai, none).error().sentence(), s::kOpenaiNotSetUp);
  openai.openai_key.emplace("sk-1");
  // An empty name stands for no choice and gives the default model; the later "gpt-5" shows that a
  // saved name replaces it.
  openai.openai_model = "";
  auto t = resolve_with(openai, none);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->provider, Provider::Openai);
  EXPECT_EQ(t->model, "gpt-4o-mini");
  EXPECT_EQ(t->answerer, "OpenAI \xc2\xb7 gpt-4o-mini");
  // Only the scheme and the path are checked, which leaves the host open.
  EXPECT_TRUE(t->url.starts_with("https://"));
  EXPECT_TRUE(t->url.ends_with("/v1/chat/completions"));
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(t->key);
  EXPECT_TRUE(*t->key == std::string_view("sk-1"));
  openai.openai_model = "gpt-5";
  EXPECT_EQ(resolve_with(openai, none)->answerer, "OpenAI \xc2\xb7 gpt-5");

  auto anthropic = with(Provider::Anthropic);
  // A saved model does not make up for a missing key: the key is checked first and the sentence is
  // the same.
  anthropic.anthropic_model = "claude-opus-5";
  EXPECT_EQ(resolve_with(anthropic, none).error().sentence(), s::kClaudeNotSetUp);
  anthropic.anthropic_key.emplace("sk-ant");
  anthropic.anthropic_model = "";
  t = resolve_with(anthropic, none);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->model, "claude-sonnet-5-5");
  EXPECT_EQ(t->answerer, "Claude \xc2\xb7 claude-sonnet-5-5");
  EXPECT_TRUE(t->url.starts_with("https://"));
  EXPECT_TRUE(t->url.ends_with("/v1/messages"));
  EXPECT_TRUE(none.asked.empty());  // no detection for cloud providers
}

TEST(ResolveTest, LocalRowsAndTheirSentences) {
  struct Row {
    std::string name;
    std::string local_url;
    std::string local_model;
    std::vector<LocalServer> servers;
    std::string want_url;  // empty: a failure with want_sentence
    std::string want_model;
    std::string want_answerer;
    std::string want_sentence;
  };
  const LocalServer empty_lm{"LM Studio", "http://127.0.0.1:1234", {}};
  // Same port as kOllama but written with localhost, so the row that saves this address passes
  // only if addresses are compared as text.
  const LocalServer yours{"Your AI app", "http://localhost:11434", {"llama3"}};
  const std::vector<Row> rows = {
      {"nothing saved, both answer", "", "", {kOllama, kLmStudio}, "http://127.0.0.1:11434/v1/chat/completions",
       "llama3", "Ollama \xc2\xb7 llama3", ""},
      {"LM Studio saved", "http://127.0.0.1:1234", "", {kOllama, kLmStudio},
       "http://127.0.0.1:1234/v1/chat/completions", "lm", "LM Studio \xc2\xb7 lm", ""},
      {"saved server silent, Ollama answers", "http://127.0.0.1:8080", "", {kOllama}, "", "", "", std::string(s::kNoLocalApp)},
      {"nothing answers", "", "", {}, "", "", "", std::string(s::kNoLocalApp)},
      {"saved model used unchanged", "", "not-listed", {kOllama}, "http://127.0.0.1:11434/v1/chat/completions",
       "not-listed", "Ollama \xc2\xb7 not-listed", ""},
      {"no model downloaded", "http://127.0.0.1:1234", "", {kOllama, empty_lm}, "", "", "",
       "LM Studio is running but has no model downloaded yet."},
      {"saved model, server with none", "http://127.0.0.1:1234", "m", {empty_lm},
       "http://127.0.0.1:1234/v1/chat/completions", "m", "LM Studio \xc2\xb7 m", ""},
      {"localhost saved", "http://localhost:11434", "", {yours, kOllama}, "http://localhost:11434/v1/chat/completions",
       "llama3", "Your AI app \xc2\xb7 llama3", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scripted script{row.servers, {}};
    auto st = with(Provider::Local);
    st.local_url = row.local_url;
    st.local_model = row.local_model;
    const auto t = resolve_with(st, script);
    // Detection runs exactly once per row and gets the saved address unchanged, an empty one
    // included.
    EXPECT_EQ(script.asked, std::vector<std::string>{row.local_url});
    // An empty want_url marks a row that must fail. ASSERT_FALSE leaves the whole test, so the
    // rows after a wrong success are not run.
    if (row.want_url.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().sentence(), row.want_sentence);
      continue;
    }
    ASSERT_TRUE(t) << t.error().sentence();
    EXPECT_EQ(t->provider, Provider::Local);
    EXPECT_EQ(t->url, row.want_url);
    EXPECT_EQ(t->model, row.want_model);
    EXPECT_EQ(t->answerer, row.want_answerer);
    // A local target carries no key, and prepare then adds no authorization header for it.
    EXPECT_FALSE(t->key);
  }
}

}  // namespace
}  // namespace dovecask::ui::ai
