// The HTTPS latency probe and the captive-portal check.
#include "pemu/net_report/probes.hpp"

#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <memory>

namespace pemu::net_report {

// The line after the switch covers a value outside the enumerators, so the function returns some
// text for it as well.
std::string_view describe(MeasureHttpsLatencyErrorKind kind) {
  switch (kind) {
    case MeasureHttpsLatencyErrorKind::InvalidUrl: return "MeasureHttpsLatencyError::InvalidUrl";
    case MeasureHttpsLatencyErrorKind::DnsLookup: return "MeasureHttpsLatencyError::DnsLookup";
    case MeasureHttpsLatencyErrorKind::CreateHttpClient: return "Creating HTTP client failed";
    case MeasureHttpsLatencyErrorKind::HttpRequest: return "HTTP request failed";
    case MeasureHttpsLatencyErrorKind::InvalidResponse: return "Error response from server";
  }
  return "HTTP request failed";
}

std::string_view describe(CaptivePortalErrorKind kind) {
  switch (kind) {
    case CaptivePortalErrorKind::DnsLookup: return "CaptivePortalError::DnsLookup";
    case CaptivePortalErrorKind::CreateHttpClient: return "Creating HTTP client failed";
    case CaptivePortalErrorKind::HttpRequest: return "HTTP request failed";
  }
  return "HTTP request failed";
}

namespace {

const auto& logger() {
  static const auto log = base::log::logger("pemu::net_report::reportgen");
  return log;
}

// "204 No Content", or "599 <unknown status code>".
std::string status_text(int status) {
  // An empty reason phrase is how an unknown status code shows itself.
  const std::string_view reason = http::reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

}  // namespace

// The reason appears twice in the message: 404 gives "Error response from server 404 Not Found:
// Some("Not Found")" and 599 gives "Error response from server 599 <unknown status code>: None".
// The number is also kept in `status`, so callers need not parse the text.
MeasureHttpsLatencyError MeasureHttpsLatencyError::invalid_response(int status) {
  const std::string_view reason = http::reason_phrase(status);
  MeasureHttpsLatencyError e(InvalidResponse, "Error response from server " + status_text(status) + ": " +
                                                  (reason.empty() ? std::string("None")
                                                                  : "Some(\"" + std::string(reason) + "\")"));
  e.status = status;
  return e;
}

// Makes a separate client for each check. It receives its own shared copy of the resolver, so it
// does not depend on the caller's reference once this returns.
std::expected<http::Client, http::HttpError> probe_http_client(asio::any_io_executor ex,
                                                               const pemu_dns::DnsResolver& resolver,
                                                               std::optional<std::string> proxy_url,
                                                               pemu_base::CaTlsConfig trust, base::async::Clock* clock) {
  http::ClientConfig cfg;
  cfg.trust = std::move(trust);
  cfg.dns = std::make_shared<const pemu_dns::DnsResolver>(resolver);
  cfg.proxy_url = std::move(proxy_url);
  cfg.clock = clock;
  return http::Client::make(std::move(ex), std::move(cfg));
}

asio::awaitable<std::expected<base::async::Duration, MeasureHttpsLatencyError>> run_https_probe(
    pemu_dns::DnsResolver resolver, pemu_base::RelayUrl relay, std::optional<std::string> proxy_url,
    pemu_base::CaTlsConfig trust) {
  logger()->trace("HTTPS probe start");
  // "ping" against the relay URL: its path ends in "/", so the name is appended; query and fragment go.
  const auto& u = relay.url();
  // The target is rebuilt from scheme, host and port, so a URL without a host or with an opaque
  // path ends here, before any network work.
  if (u.has_opaque_path() || !u.host())
    co_return std::unexpected(MeasureHttpsLatencyError(MeasureHttpsLatencyError::InvalidUrl,
                                                       base::AnyError("relay URL cannot be a base")));
  std::string path = u.pathname();
  // Everything after the last slash is replaced: "/" becomes "/ping" and "/a/b" would become
  // "/a/ping".
  path = path.substr(0, path.rfind('/') + 1) + "ping";
  std::string target = u.scheme() + "://" + u.host()->serialize();
  if (u.port()) target += ":" + std::to_string(*u.port());
  target += path;

  auto ex = co_await asio::this_coro::executor;
  auto client = probe_http_client(ex, resolver, std::move(proxy_url), std::move(trust));
  if (!client)
    co_return std::unexpected(
        MeasureHttpsLatencyError(MeasureHttpsLatencyError::CreateHttpClient, base::AnyError(client.error())));
  // The clock starts after the client is built, so its construction is not counted, while whatever
  // send does before the response head arrives is.
  const auto start = base::async::steady_clock().now();
  auto sending = client->send(http::Request{.url = target, .body_limit = {kPingBodyLimit, http::BodyLimit::Over::Stop}});
  auto r = co_await std::move(sending);
  if (!r)
    co_return std::unexpected(MeasureHttpsLatencyError(MeasureHttpsLatencyError::HttpRequest, base::AnyError(r.error())));
  // Only 2xx counts as a measurement; the latency of an error answer is discarded.
  if (r->status < 200 || r->status > 299) co_return std::unexpected(MeasureHttpsLatencyError::invalid_response(r->status));
  // Measures up to the arrival of the response head, so reading the body does not lengthen the
  // latency.
  co_return r->head_at - start;
}

asio::awaitable<std::expected<bool, CaptivePortalError>> check_captive_portal(pemu_dns::DnsResolver resolver,
                                                                             std::vector<pemu_base::RelayUrl> relays,
                                                                             pemu_base::CaTlsConfig trust,
                                                                             std::optional<std::string> proxy_url) {
  // Without a relay there is nothing to ask, and the answer is "no portal" instead of an error.
  // This also keeps the modulo below from dividing by zero.
  if (relays.empty()) {
    logger()->trace("No suitable relay for captive portal check");
    co_return false;
  }
  std::size_t pick = 0;
  if (relays.size() > 1) {
    // Folds eight random bytes into one integer and reduces it to an index: with three relays, a
    // value of 7 picks index 1. If no random bytes are available, the value stays 0 and the first
    // relay is used.
    auto r = base::random::array<8>();
    std::uint64_t v = 0;
    if (r)
      for (auto b : *r) v = (v << 8) | b;
    pick = static_cast<std::size_t>(v % relays.size());
  }
  // The reference stays valid across the awaits because `relays` is a by-value parameter and lives
  // in the coroutine frame.
  const pemu_base::RelayUrl& relay = relays[pick];
  auto ex = co_await asio::this_coro::executor;
  auto client = probe_http_client(ex, resolver, std::move(proxy_url), std::move(trust));
  if (!client)
    co_return std::unexpected(CaptivePortalError(CaptivePortalError::CreateHttpClient, base::AnyError(client.error())));
  const std::string host = relay.url().host() ? relay.url().host()->serialize() : std::string();
  // Only the relay's host is kept; its scheme, port and path give way to plain HTTP, which a
  // portal can answer in the relay's place. For host a.test the request carries "ts_a.test", and
  // the header must come back as "response ts_a.test".
  const std::string challenge = "ts_" + host;
  const std::string portal_url = "http://" + host + "/generate_204";
  auto sending = client->send(http::Request{.url = portal_url,
                                            .headers = {http::Header{"X-Pemu-Challenge", challenge}},
                                            .body_limit = {0, http::BodyLimit::Over::Stop}});
  auto r = co_await std::move(sending);
  if (!r) co_return std::unexpected(CaptivePortalError(CaptivePortalError::HttpRequest, base::AnyError(r.error())));
  const std::string expected = "response " + challenge;
  bool valid = false;
  if (auto v = r->header("X-Pemu-Response")) {
    // A value with a byte outside printable ASCII and tab is refused whatever it says. The cast
    // makes bytes from 0x80 up compare as large numbers where char is signed.
    const bool visible = std::all_of(v->begin(), v->end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u >= 0x20 && u < 0x7f) || u == '\t';
    });
    valid = visible && *v == expected;
  }
  logger()->trace("check_captive_portal url={} status_code={} valid_response={}", portal_url, status_text(r->status),
                  valid ? "true" : "false");
  // True means a portal. Both signs of the relay are needed to rule one out: a login page with
  // status 200 counts as a portal, and so does a 204 without the matching header.
  co_return r->status != 204 || !valid;
}

namespace {

// The HTTP client's error inside a check's error, when the client could not connect.
const http::HttpError* connect_failure(const CaptivePortalError& e) {
  // Only these two kinds are looked into for a client error. The returned pointer refers into `e`
  // and must not outlive it.
  if (e != CaptivePortalError::CreateHttpClient && e != CaptivePortalError::HttpRequest) return nullptr;
  const http::HttpError* h = e.cause() ? e.cause()->as<http::HttpError>() : nullptr;
  return h && *h == http::HttpError::Connect ? h : nullptr;
}

asio::awaitable<std::optional<bool>> captive_portal_steps(base::async::Clock& clock, pemu_dns::DnsResolver resolver,
                                                          std::vector<pemu_base::RelayUrl> relays,
                                                          pemu_base::CaTlsConfig trust,
                                                          std::optional<std::string> proxy_url) {
  // The delay comes before the timeout starts, so the check itself gets the whole of
  // kCaptivePortalTimeout.
  auto waiting = clock.sleep(kCaptivePortalDelay);
  co_await std::move(waiting);
  logger()->trace("check started after {}ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(kCaptivePortalDelay).count());
  auto checking = base::async::timeout(
      clock, kCaptivePortalTimeout,
      check_captive_portal(std::move(resolver), std::move(relays), std::move(trust), std::move(proxy_url)));
  auto r = co_await std::move(checking);
  // The result is nested: the outer level says whether the time limit was met, the inner one
  // whether the check succeeded. Hence the double dereference below.
  if (!r) {
    logger()->debug("probe timed out");
    co_return std::nullopt;
  }
  if (r->has_value()) co_return **r;
  const CaptivePortalError& e = r->error();
  // The two branches differ only in what is logged. Either way the result is empty, meaning
  // unknown, which callers can tell apart from false, meaning no portal.
  if (const http::HttpError* h = connect_failure(e))
    logger()->debug("check_captive_portal failed: {}", h->to_string());
  else
    logger()->debug("check_captive_portal error: {}", e.to_string());
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<bool>> captive_portal_task(base::async::Clock& clock, base::async::CancellationToken token,
                                                         pemu_dns::DnsResolver resolver,
                                                         std::vector<pemu_base::RelayUrl> relays,
                                                         pemu_base::CaTlsConfig trust,
                                                         std::optional<std::string> proxy_url) {
  using namespace asio::experimental::awaitable_operators;
  // Races the delayed check against the token, so cancellation also takes effect during the
  // initial delay. Asio's || operator cancels the side that loses and waits for it to end, so the
  // steps do not go on using `clock` after this coroutine returns.
  auto steps = captive_portal_steps(clock, std::move(resolver), std::move(relays), std::move(trust), std::move(proxy_url));
  auto cancelled = token.cancelled();
  auto racing = std::move(steps) || std::move(cancelled);
  auto r = co_await std::move(racing);
  // Index 1 is the token's side of the race. Index 0 carries the optional from the steps, which
  // may itself be empty after a timeout or an error.
  if (r.index() == 1) {
    logger()->trace("probe cancelled");
    co_return std::nullopt;
  }
  co_return std::get<0>(r);
}

}  // namespace pemu::net_report
