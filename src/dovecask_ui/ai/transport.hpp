// The assistant's HTTP transport: the client for a server on this computer or a cloud provider, the provider's
// request head, sending one JSON body, and the sentences for a status and for a transport failure.
//
// Trust: the system's certificate store (and, in test builds only, one extra root). Nothing of a request, its
// headers or its body is ever logged: the HTTP client runs without a verbose mode or a debug callback.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "dovecask_ui/ai/settings.hpp"
#include "dovecask_ui/error.hpp"
#include "pemu/http/client.hpp"

namespace dovecask::ui::ai {

inline constexpr std::size_t kAnswerCap = 4 * 1024 * 1024;  // bytes of a chat answer
inline constexpr std::size_t kModelsCap = 1024 * 1024;      // bytes of a /v1/models answer
inline constexpr auto kLocalConnectTimeout = std::chrono::seconds(2);
inline constexpr auto kCloudConnectTimeout = std::chrono::seconds(10);
inline constexpr auto kLocalAskTimeout = std::chrono::seconds(300);
inline constexpr auto kCloudAskTimeout = std::chrono::seconds(120);
inline constexpr std::string_view kAnthropicVersion = "2026-10-21";
inline constexpr std::string_view kAnthropicBeta = "server-side-fallback-2026-07-01";

// A fresh HTTP client per question. Local: connect 2 s, no proxy of any kind, http and https. Cloud: connect 10 s,
// the environment's proxy variables, https only. Both: the given total time-out over the whole exchange, no
// redirects followed, TLS 1.2 and 1.3.
struct AiClient {
  pemu::http::Client http;
  bool local = false;
};
std::expected<AiClient, UiError> client(asio::any_io_executor executor, bool local, base::async::Duration total);

// A POST prepared for one provider: URL and the provider's headers in their order (the content type is added by
// send_json). Header values holding a key are wiped when the request goes.
struct PreparedRequest {
  const AiClient* client = nullptr;
  std::string url;
  std::vector<pemu::http::Header> headers;
  PreparedRequest() = default;
  PreparedRequest(PreparedRequest&&) = default;
  PreparedRequest& operator=(PreparedRequest&&) = default;
  ~PreparedRequest();
};
PreparedRequest prepare(const AiClient& client, Provider provider, std::string url, std::string_view model,
                        const std::optional<base::SecretString>& key);

struct JsonReply {
  std::uint16_t status = 0;
  nlohmann::json document;  // null when the body was not exactly one JSON document
};
using SendResult = std::expected<JsonReply, pemu::http::HttpError>;
// Writes `body` compactly with sorted keys, adds "content-type: application/json" and sends; the answer is read
// whole, at most kAnswerCap bytes (more is a transport failure).
asio::awaitable<SendResult> send_json(PreparedRequest request, const nlohmann::json& body);

// The sentence for a status outside 200 to 299.
std::string http_error(std::uint16_t status, Provider provider);
// The display name used in those sentences.
std::string_view display_name(Provider provider);

// Logs the warning "AI request failed" with `timeout` at target "dovecask_ui::desktop::ai" and gives the
// sentence for a local or a cloud target.
UiError transport_failure(const pemu::http::HttpError& error, bool local);

}  // namespace dovecask::ui::ai
