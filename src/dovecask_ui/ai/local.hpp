// AI servers on this computer: the rule that an address really points here, and detection of the servers that
// answer at the usual addresses of two desktop model servers and at the saved one.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovecask_ui/error.hpp"

namespace dovecask::ui::ai {

inline constexpr std::string_view kOllamaName = "Ollama";
inline constexpr std::string_view kOllamaUrl = "http://127.0.0.1:11434";
inline constexpr std::string_view kLmStudioName = "LM Studio";
inline constexpr std::string_view kLmStudioUrl = "http://127.0.0.1:1234";
inline constexpr std::string_view kSavedServerName = "Your AI app";
inline constexpr auto kProbeTimeout = std::chrono::milliseconds(1500);

// One server that answered: its candidate name, its base address as probed, its model ids in its order.
struct LocalServer {
  std::string name;
  std::string url;
  std::vector<std::string> models;
  friend bool operator==(const LocalServer&, const LocalServer&) = default;
};
// {"name","url","models"}.
nlohmann::ordered_json to_json(const LocalServer& server);

// The base address ("scheme://host[:port]") of a typed address that is on this computer: http or https, the host
// localhost or a loopback address (127.0.0.0/8, ::1), no credentials; kNotLocalAddress otherwise.
std::expected<std::string, UiError> local_base_url(std::string_view text);

// One probe: GET <base>/v1/models within kProbeTimeout; the string "id"s of the "data" array, or nothing when the
// server did not answer so. Never fails.
asio::awaitable<std::optional<std::vector<std::string>>> local_models(std::string base_url);

// The servers that answered, in probe order: the saved address first (as "Your AI app", unless it is one of the
// usual two), then Ollama, then LM Studio; one probe after the other. Never fails.
asio::awaitable<std::vector<LocalServer>> detect(std::string saved_url);

}  // namespace dovecask::ui::ai
