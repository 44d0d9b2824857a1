// The assistant's front-end commands as functions: showing and saving the settings, the status, and asking a
// question with the excerpts the page chose. The command table entries (commands.hpp) decode their arguments
// and call these.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "dovecask_ui/ai/conversation.hpp"
#include "dovecask_ui/ai/excerpts.hpp"
#include "dovecask_ui/ai/host.hpp"
#include "dovecask_ui/ai/settings.hpp"
#include "dovecask_ui/commands/table.hpp"
#include "dovecask_ui/error.hpp"

namespace dovecask::ui::ai {

inline constexpr std::size_t kMaxQuestionChars = 1000;

// "local" for a server on this computer, "external" for the two cloud providers, "off".
std::string_view mode_of(Provider provider);

// The settings form as the page sends it. A key that is absent or null keeps the stored one (nothing here).
struct SettingsInput {
  Provider provider = Provider::Off;
  std::string local_url, local_model, openai_model, anthropic_model;
  std::optional<base::SecretString> openai_key, anthropic_key;
};
// The argument "settings": an object with "provider" (one of the four), "localUrl", "localModel", "openaiModel"
// and "anthropicModel" (strings), "openaiKey" and "anthropicKey" (string or null, may be left out); other keys
// are ignored. Anything else is the argument error of "settings".
std::expected<SettingsInput, commands::ArgError> settings_input(const commands::Args& args);

// ai_settings: the stored record as the page sees it.
std::expected<SettingsView, UiError> show_settings(Host& host);
// ai_save_settings: merges the input into the stored record (a damaged record counts as none), checks it, saves
// it whole and gives the view of what was saved. Saves run one at a time, so that overlapping saves cannot lose
// each other's keys.
std::expected<SettingsView, UiError> save_settings_input(Host& host, SettingsInput input);

// Whether a question can be answered now, and by whom or why not.
struct AiStatus {
  Provider provider = Provider::Off;  // the saved one, whatever resolution gave
  bool ready = false;
  std::string answerer;                // empty unless ready
  std::optional<std::string> problem;  // the sentence when not ready
};
// {"mode","ready","answerer","problem"}, "problem" null when ready.
nlohmann::ordered_json to_json(const AiStatus& status);
// Resolves the saved settings (probing servers on this computer for the local provider) without sending
// anything to a provider. Fails only when the settings cannot be read.
asio::awaitable<std::expected<AiStatus, UiError>> status(std::shared_ptr<Host> host);

// The answer to one question.
struct AiAnswer {
  std::string answer;
  std::string answerer;
  Provider provider = Provider::Local;
  std::vector<Excerpt> sent;  // the excerpts the message was built from
};
// {"answer","answerer","mode","sent"}.
nlohmann::ordered_json to_json(const AiAnswer& answer);
// One question: trimmed and cut to kMaxQuestionChars, the excerpts limited, then settings, target, history,
// message, request; the pair is remembered (kHistoryKept) unless the conversation was forgotten meanwhile.
asio::awaitable<std::expected<AiAnswer, UiError>> ask(std::shared_ptr<Host> host,
                                                       std::shared_ptr<Conversation> history, std::string question,
                                                       std::vector<Excerpt> excerpts);

}  // namespace dovecask::ui::ai
