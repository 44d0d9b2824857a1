/*
 * Turns the saved settings into the place a question is sent, or into the sentence that says why
 * there is none. Cloud providers are settled from the settings alone: a missing key is an error
 * and an empty model name becomes the default. Only the local provider awaits the detector, whose
 * list then supplies the URL, the name and, if none is saved, the model.
 */
#include "dovecask_ui/ai/target.hpp"

#include "dovecask_ui/ai/test_seams.hpp"
#include "dovecask_ui/sentences.hpp"

namespace dovecask::ui::ai {

namespace {

namespace s = sentences;

constexpr std::string_view kDot = " \xc2\xb7 ";  // space, U+00B7 MIDDLE DOT, space

std::string openai_base() {
#ifdef DC_TEST_SEAMS
  if (auto b = test_seams::openai_base()) return *b;
#endif
  return std::string(kOpenaiBase);
}

std::string anthropic_base() {
#ifdef DC_TEST_SEAMS
  if (auto b = test_seams::anthropic_base()) return *b;
#endif
  return std::string(kAnthropicBase);
}

}  // namespace

asio::awaitable<std::expected<Target, UiError>> resolve(StoredSettings st, Detector detector) {
  Target t;
  t.provider = st.provider;
  switch (st.provider) {
    case Provider::Off: co_return std::unexpected(UiError(s::kAiOff));
    case Provider::Openai:
      if (!st.openai_key) co_return std::unexpected(UiError(s::kOpenaiNotSetUp));
      t.model = st.openai_model.empty() ? std::string(kDefaultOpenaiModel) : st.openai_model;
      t.url = openai_base() + std::string(kChatPath);
      t.key = st.openai_key;
      t.answerer = "OpenAI" + std::string(kDot) + t.model;
      co_return t;
    case Provider::Anthropic:
      if (!st.anthropic_key) co_return std::unexpected(UiError(s::kClaudeNotSetUp));
      t.model = st.anthropic_model.empty() ? std::string(kDefaultAnthropicModel) : st.anthropic_model;
      t.url = anthropic_base() + std::string(kMessagesPath);
      t.key = st.anthropic_key;
      t.answerer = "Claude" + std::string(kDot) + t.model;
      co_return t;
    case Provider::Local: break;
  }
  auto detecting = detector(st.local_url);
  const std::vector<LocalServer> servers = co_await std::move(detecting);
  const LocalServer* chosen = nullptr;
  for (const auto& server : servers) {
    if (st.local_url.empty() || server.url == st.local_url) {
      chosen = &server;
      break;
    }
  }
  if (!chosen) co_return std::unexpected(UiError(s::kNoLocalApp));
  // A saved model is used even if the server doesn't list it, so the error below needs both an
  // empty setting and an empty list.
  if (!st.local_model.empty()) {
    t.model = st.local_model;
  } else if (!chosen->models.empty()) {
    t.model = chosen->models.front();
  } else {
    co_return std::unexpected(UiError(chosen->name + std::string(s::named::kNoModelDownloaded)));
  }
  t.url = chosen->url + std::string(kChatPath);
  t.answerer = chosen->name + std::string(kDot) + t.model;
  co_return t;
}

}  // namespace dovecask::ui::ai
