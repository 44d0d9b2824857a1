// The assistant's transport on the shared libcurl driver.
#include "dovecask_ui/ai/transport.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "base/log.hpp"
#include "dovecask_ui/ai/bodies.hpp"
#include "dovecask_ui/ai/test_seams.hpp"
#include "dovecask_ui/json/write.hpp"
#include "dovecask_ui/sentences.hpp"

namespace dovecask::ui::ai {

namespace s = sentences;

#ifdef DC_TEST_SEAMS
namespace test_seams {
namespace {
// Guards the three values below. The getters return copies, so callers keep nothing that a later
// set or reset could change under them.
std::mutex g_mu;
std::vector<std::vector<std::uint8_t>> g_roots;
std::string g_openai, g_anthropic;
}  // namespace
void set_extra_root(std::vector<std::uint8_t> der) {
  std::lock_guard l(g_mu);
  // Replaces the list instead of adding to it, so at most one extra root is held.
  g_roots = {std::move(der)};
}
std::vector<std::vector<std::uint8_t>> extra_roots() {
  std::lock_guard l(g_mu);
  return g_roots;
}
void set_cloud_bases(std::string openai, std::string anthropic) {
  std::lock_guard l(g_mu);
  g_openai = std::move(openai);
  g_anthropic = std::move(anthropic);
}
std::optional<std::string> openai_base() {
  std::lock_guard l(g_mu);
  // An empty string counts as not set, and the caller then falls back to the real address.
  if (g_openai.empty()) return std::nullopt;
  return g_openai;
}
std::optional<std::string> anthropic_base() {
  std::lock_guard l(g_mu);
  if (g_anthropic.empty()) return std::nullopt;
  return g_anthropic;
}
void reset() {
  std::lock_guard l(g_mu);
  g_roots.clear();
  g_openai.clear();
  g_anthropic.clear();
}
}  // namespace test_seams
#endif

std::expected<AiClient, UiError> client(asio::any_io_executor executor, bool local, base::async::Duration total) {
  pemu::http::ClientConfig cfg;
#ifdef DC_TEST_SEAMS
  // The roots are read when a client is made, so a test must set its root before that; a client
  // that already exists keeps its own configuration.
  cfg.trust = pemu_base::CaTlsConfig::system_roots(test_seams::extra_roots());
#else
  cfg.trust = pemu_base::CaTlsConfig::system_roots();
#endif
  cfg.request_timeout = total;
  cfg.system_resolver = true;
  cfg.tls12_minimum = true;
  if (local) {
    cfg.connect_timeout = kLocalConnectTimeout;
    cfg.proxy_url.reset();  // no proxy at all, whatever the environment says
  } else {
    cfg.connect_timeout = kCloudConnectTimeout;
    cfg.environment_proxy = true;
    // Cloud requests carry the user's key in a header, so a plain http URL must not be used.
    cfg.https_only = true;
  }
  auto made = pemu::http::Client::make(std::move(executor), std::move(cfg));
  // Whatever the cause, the caller gets this one sentence.
  if (!made) return std::unexpected(UiError(s::kNoSecureConnection));
  return AiClient{std::move(*made), local};
}

// Wipes every value, not only the key. A request that was moved from has an empty header list, so
// its destructor has nothing left to do.
PreparedRequest::~PreparedRequest() {
  for (auto& h : headers) base::secure_clear(h.value);
}

PreparedRequest prepare(const AiClient& client, Provider provider, std::string url, std::string_view model,
                        const std::optional<base::SecretString>& key) {
  PreparedRequest r;
  // Only the address is kept, so the client must outlive the request and the whole transfer.
  r.client = &client;
  r.url = std::move(url);
  if (provider == Provider::Anthropic) {
    std::string value;
    // Without a key the x-api-key header is still added, with an empty value; the other providers
    // get no key header at all in that case.
    if (key) value.assign(key->view());
    r.headers.push_back({"x-api-key", std::move(value)});
    r.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
    if (uses_fallbacks(model)) r.headers.push_back({"anthropic-beta", std::string(kAnthropicBeta)});
  } else if (key) {
    std::string value;
    // Seven is the length of "Bearer ", so "sk-1" reserves 11 bytes. The appends then never
    // reallocate, which would leave part of the key behind in freed memory.
    value.reserve(7 + key->size());
    value.append("Bearer ").append(key->view());
    r.headers.push_back({"authorization", std::move(value)});
  }
  return r;
}

namespace {

// Takes both arguments by value so that they live in the coroutine frame. The headers are copied
// into req, and the originals are wiped when request is destroyed.
asio::awaitable<SendResult> send_body(PreparedRequest request, std::string body) {
  pemu::http::Request req;
  req.method = "POST";
  req.url = request.url;
  req.headers = request.headers;
  req.headers.push_back({"content-type", "application/json"});
  req.body.assign(body.begin(), body.end());
  req.body_limit = pemu::http::BodyLimit{kAnswerCap, pemu::http::BodyLimit::Over::Fail};
  // The client wipes its copies of the header values when the transfer ends.
  auto sending = request.client->http.send(std::move(req));
  auto sent = co_await std::move(sending);
  // Only a failed transfer is an error here. A 401 or 500 comes back as a normal reply with its
  // status, for the caller to judge.
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  JsonReply out;
  out.status = static_cast<std::uint16_t>(sent->status);
  const std::string_view text(reinterpret_cast<const char*>(sent->body.data()), sent->body.size());
  // The false turns parse exceptions off: text such as {"a": gives a discarded value, which
  // becomes null below. A body that is the word null looks the same to the caller.
  out.document = nlohmann::json::parse(text, nullptr, false);
  if (out.document.is_discarded()) out.document = nullptr;
  co_return out;
}

}  // namespace

// A plain function, not a coroutine, so the body is written out during the call. A caller may
// therefore pass a temporary document and await the result in a later statement.
asio::awaitable<SendResult> send_json(PreparedRequest request, const nlohmann::json& body) {
  // Written now, while the caller's document is certainly there; the coroutine keeps its own text.
  return send_body(std::move(request), json::write_sorted(body));
}

std::string_view display_name(Provider provider) {
  switch (provider) {
    case Provider::Openai: return "OpenAI";
    case Provider::Anthropic: return "Anthropic";
    case Provider::Local:
    case Provider::Off: break;
  }
  // Off shares the local name, so the function has an answer for every provider. The views point
  // at literals and stay valid.
  return "The AI app on this computer";
}

// Single codes are tested before the 5xx range, and the last line takes what is left: 429 gives
// the busy sentence, 503 the trouble one, 400 the general one. Only 413 leaves out the provider's
// name, as the length of the question is the cause.
std::string http_error(std::uint16_t status, Provider provider) {
  namespace n = s::named;
  const std::string name(display_name(provider));
  if (status == 401 || status == 403) return name + std::string(n::kKeyRefused);
  if (status == 402) return name + std::string(n::kBilling);
  if (status == 404) return name + std::string(n::kNoModel);
  if (status == 413) return std::string(s::kTooLong);
  if (status == 429) return name + std::string(n::kBusy);
  if (status >= 500 && status <= 599) return name + std::string(n::kTrouble);
  return name + std::string(n::kCouldNotAnswer);
}

UiError transport_failure(const pemu::http::HttpError& error, bool local) {
  static const auto logger = base::log::logger("dovecask_ui::desktop::ai");
  const bool timeout = error.kind() == pemu::http::HttpError::TimedOut;
  // Logs the time-out flag alone and none of the error's text. For a local server the flag reaches
  // only the log, since both cases share one sentence.
  logger->warn("AI request failed timeout={}", timeout);
  if (local) return UiError(s::kLocalUnreachable);
  return UiError(timeout ? s::kCloudTimedOut : s::kCloudUnreachable);
}

}  // namespace dovecask::ui::ai
