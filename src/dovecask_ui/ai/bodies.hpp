// The two providers' request bodies and answer parsers: the chat-completions dialect (OpenAI and AI servers on
// this computer) and the messages dialect (Anthropic). Pure functions; nothing is logged.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dovecask_ui/ai/system_prompt.hpp"
#include "dovecask_ui/error.hpp"

namespace dovecask::ui::ai {

// One entry of the conversation history: role "user" (a question) or "assistant" (an answer), and its text.
struct Turn {
  std::string role;
  std::string content;
  friend bool operator==(const Turn&, const Turn&) = default;
};

inline constexpr int kAnthropicMaxTokens = 16000;

// {"model", "messages": [system, history..., user], "stream": false}. Written with json::write_sorted.
nlohmann::json openai_body(std::string_view model, std::span<const Turn> history, std::string_view message);
// {"model", "max_tokens": 16000, "system", "messages": [history..., user]} and "fallbacks": "default" for the
// models of uses_fallbacks. Written with json::write_sorted.
nlohmann::json anthropic_body(std::string_view model, std::span<const Turn> history, std::string_view message);
// True for exactly five model names, byte for byte; decides the "fallbacks" member and the beta header alike.
bool uses_fallbacks(std::string_view model);

// The first choice's message content, trimmed; nothing when there is none (or it is blank).
std::optional<std::string> parse_openai(const nlohmann::json& reply);
// The text blocks joined and trimmed; a refusal or a reply without text gives its sentence.
std::expected<std::string, UiError> parse_anthropic(const nlohmann::json& reply);

}  // namespace dovecask::ui::ai
