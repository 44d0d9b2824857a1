/*
 * Decides whether a typed address points at this computer and asks model servers for the ids of
 * their models. local_base_url reduces an address to scheme, host and optional port. detect puts
 * the two usual base addresses, and the saved one if it differs, through local_models one at a
 * time and turns each readable answer into a LocalServer. It takes the saved address as given,
 * without running local_base_url on it. A failed probe is an empty optional rather than an error,
 * so the remaining candidates still get their turn.
 */
#include "dovecask_ui/ai/local.hpp"

#include <nlohmann/json.hpp>

#include <asio/this_coro.hpp>

#include <array>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "dovecask_ui/ai/transport.hpp"
#include "dovecask_ui/sentences.hpp"

namespace dovecask::ui::ai {

nlohmann::ordered_json to_json(const LocalServer& server) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = server.name;
  o["url"] = server.url;
  o["models"] = server.models;
  return o;
}

std::expected<std::string, UiError> local_base_url(std::string_view text) {
  const auto refused = std::unexpected(UiError(sentences::kNotLocalAddress));
  const std::string_view trimmed = base::unicode::trim(text);
  auto url = base::url::Url::parse(trimmed);
  if (!url) return refused;
  if (url->scheme() != "http" && url->scheme() != "https") return refused;
  if (!url->host()) return refused;
  const base::url::Host& host = *url->host();
  bool here = false;
  switch (host.kind) {
    case base::url::HostKind::Domain: here = host.text == "localhost"; break;
    case base::url::HostKind::Ipv4: here = (host.ipv4 >> 24) == 127; break;
    case base::url::HostKind::Ipv6: here = host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}; break;
    case base::url::HostKind::Opaque:
    case base::url::HostKind::Empty: break;
  }
  if (!here) return refused;
  if (!url->username().empty() || !url->password().empty()) return refused;
  // Rebuilt from the parsed parts, so path, query and fragment drop out and local_models can
  // append its own path.
  std::string out = url->scheme() + "://" + host.serialize();
  if (url->port()) out += ":" + std::to_string(*url->port());
  return out;
}

asio::awaitable<std::optional<std::vector<std::string>>> local_models(std::string base_url) {
  auto ex = co_await asio::this_coro::executor;
  auto c = client(ex, true, kProbeTimeout);
  if (!c) co_return std::nullopt;
  pemu::http::Request req;
  req.method = "GET";
  req.url = base_url + "/v1/models";
  req.body_limit = pemu::http::BodyLimit{kModelsCap, pemu::http::BodyLimit::Over::Fail};
  auto sending = c->http.send(std::move(req));
  auto sent = co_await std::move(sending);
  if (!sent || sent->status < 200 || sent->status > 299) co_return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(sent->body.data()), sent->body.size());
  // With exceptions turned off, malformed text comes back as a discarded value, tested on the next
  // line.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return std::nullopt;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) co_return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& model : *data) {
    if (!model.is_object()) continue;
    const auto id = model.find("id");
    if (id != model.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  co_return ids;
}

asio::awaitable<std::vector<LocalServer>> detect(std::string saved_url) {
  std::vector<std::pair<std::string, std::string>> candidates = {{std::string(kOllamaName), std::string(kOllamaUrl)},
                                                                 {std::string(kLmStudioName), std::string(kLmStudioUrl)}};
  if (!saved_url.empty() && saved_url != kOllamaUrl && saved_url != kLmStudioUrl)
    candidates.insert(candidates.begin(), {std::string(kSavedServerName), saved_url});
  std::vector<LocalServer> found;
  for (auto& [name, url] : candidates) {
    auto probing = local_models(url);
    auto models = co_await std::move(probing);
    // An empty list still counts as an answer. local_models got its own copy of the address, so
    // url can be moved from here.
    if (models) found.push_back(LocalServer{std::move(name), std::move(url), std::move(*models)});
  }
  co_return found;
}

}  // namespace dovecask::ui::ai
