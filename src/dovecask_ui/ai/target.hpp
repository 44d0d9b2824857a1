// Where one question goes: the provider, the chat URL, the model, the key and the answerer's name, resolved
// afresh from the saved settings for every question and every status request.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "dovecask_ui/ai/local.hpp"
#include "dovecask_ui/ai/settings.hpp"
#include "dovecask_ui/error.hpp"

namespace dovecask::ui::ai {

inline constexpr std::string_view kOpenaiBase = "https://api.openai.com";
inline constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";
inline constexpr std::string_view kChatPath = "/v1/chat/completions";
inline constexpr std::string_view kMessagesPath = "/v1/messages";

struct Target {
  std::string url;
  std::string model;
  std::optional<base::SecretString> key;  // a copy of the saved key; none for a local server
  std::string answerer;                   // "<name> · <model>"
  Provider provider = Provider::Local;
};

// Detection as resolve uses it (tests put their own in its place).
using Detector = std::function<asio::awaitable<std::vector<LocalServer>>(std::string saved_url)>;

// The target, or one of the sentences kAiOff, kOpenaiNotSetUp, kClaudeNotSetUp, kNoLocalApp and
// "<name> is running but has no model downloaded yet.".
asio::awaitable<std::expected<Target, UiError>> resolve(StoredSettings settings, Detector detector = detect);

}  // namespace dovecask::ui::ai
