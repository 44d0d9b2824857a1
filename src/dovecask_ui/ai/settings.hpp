// The assistant's settings: one record kept as the sealed application secret "ai-assistant" of the running node,
// its JSON form, and the view the front end gets (keys replaced by flags). Every buffer that holds an API key or
// the record's text is a secret type, zeroed when released.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "dovecask_ui/ai/host.hpp"
#include "dovecask_ui/error.hpp"

namespace dovecask::ui::ai {

inline constexpr std::string_view kSettingsSecret = "ai-assistant";
inline constexpr std::string_view kDefaultOpenaiModel = "gpt-4o-mini";
inline constexpr std::string_view kDefaultAnthropicModel = "claude-sonnet-5-5";

// Who answers; written and read as "local", "openai", "anthropic", "off".
enum class Provider : std::uint8_t { Local, Openai, Anthropic, Off };
std::string_view to_string(Provider provider);
std::optional<Provider> provider_from(std::string_view text);

struct StoredSettings {
  std::uint8_t version = 1;
  Provider provider = Provider::Local;
  std::string local_url;    // empty: not set
  std::string local_model;  // empty: not set
  std::string openai_model{kDefaultOpenaiModel};
  std::string anthropic_model{kDefaultAnthropicModel};
  std::optional<base::SecretString> openai_key;
  std::optional<base::SecretString> anthropic_key;
};

// The record's JSON text: exactly one object with the six plain keys required, the two keys optional (absent or
// null: none), unknown keys skipped, no key twice, a version from 0 to 255, one of the four providers, and only
// white space after it. Nothing when the text breaks a rule; why is not kept.
std::optional<StoredSettings> parse_settings(std::string_view text);
// Compact, the eight keys in the record's order, a missing key as null.
base::SecretString write_settings(const StoredSettings& settings);

// A failure of load_settings; `damaged` tells a stored record that does not read apart from the rest.
struct LoadError {
  UiError error;
  bool damaged = false;
};
// The record from the running node, or the defaults when none was saved.
std::expected<StoredSettings, LoadError> load_settings(Host& host);
// Stores the record as it is (its version included).
std::expected<void, UiError> save_settings(Host& host, const StoredSettings& settings);

// The settings as the front end sees them.
struct SettingsView {
  Provider provider = Provider::Local;
  std::string local_url, local_model, openai_model, anthropic_model;
  bool has_openai_key = false;
  bool has_anthropic_key = false;
  friend bool operator==(const SettingsView&, const SettingsView&) = default;
};
SettingsView view_of(const StoredSettings& settings);
// {"provider","localUrl","localModel","openaiModel","anthropicModel","hasOpenaiKey","hasAnthropicKey"}.
nlohmann::ordered_json to_json(const SettingsView& view);

}  // namespace dovecask::ui::ai
