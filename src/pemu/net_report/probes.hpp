// The network report's HTTP probes: the HTTPS latency probe (a fresh client's GET of the relay's "ping", timed
// until the response head) and the captive-portal check (a plain GET of http://<relay host>/generate_204 whose
// answer must echo a challenge), with the task that runs the check after a short wait and within a limit.
// Both build their client by one recipe: our resolver, the given trust, no redirects, the given proxy or none.
#pragma once

#include "base/async/cancel.hpp"
#include "base/async/clock.hpp"
#include "base/error.hpp"
#include "pemu/http/client.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_base/relay_url.hpp"
#include "pemu_dns/resolver.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pemu::net_report {

// At most this much of a successful ping answer's body is read.
inline constexpr std::size_t kPingBodyLimit = 8192;
// The captive-portal check starts this long after its task, and is given this long.
inline constexpr base::async::Duration kCaptivePortalDelay = std::chrono::milliseconds(200);
inline constexpr base::async::Duration kCaptivePortalTimeout = std::chrono::seconds(2);

enum class MeasureHttpsLatencyErrorKind { InvalidUrl, DnsLookup, CreateHttpClient, HttpRequest, InvalidResponse };
std::string_view describe(MeasureHttpsLatencyErrorKind kind);
struct MeasureHttpsLatencyError : base::Error<MeasureHttpsLatencyErrorKind> {
  using Error::Error;
  using enum MeasureHttpsLatencyErrorKind;
  // "Error response from server 404 Not Found: Some(\"Not Found\")"
  static MeasureHttpsLatencyError invalid_response(int status);
  int status = 0;  // InvalidResponse
};

enum class CaptivePortalErrorKind { DnsLookup, CreateHttpClient, HttpRequest };
std::string_view describe(CaptivePortalErrorKind kind);
struct CaptivePortalError : base::Error<CaptivePortalErrorKind> {
  using Error::Error;
  using enum CaptivePortalErrorKind;
};

// The client recipe: resolution through `resolver`, `trust` as given, no redirects, every request through
// `proxy_url` or no proxy at all (the environment's proxy settings are ignored).
std::expected<http::Client, http::HttpError> probe_http_client(asio::any_io_executor ex,
                                                               const pemu_dns::DnsResolver& resolver,
                                                               std::optional<std::string> proxy_url,
                                                               pemu_base::CaTlsConfig trust,
                                                               base::async::Clock* clock = nullptr);

// The latency of a GET of <relay>/ping until its response head, over a new client (name lookup, connection and
// TLS handshake included). No limit of its own: the caller bounds it.
asio::awaitable<std::expected<base::async::Duration, MeasureHttpsLatencyError>> run_https_probe(
    pemu_dns::DnsResolver resolver, pemu_base::RelayUrl relay, std::optional<std::string> proxy_url,
    pemu_base::CaTlsConfig trust);

// True when something other than the relay answered http://<host>/generate_204 (port 80) of one relay chosen at
// random from `relays`; false with no relay at all.
asio::awaitable<std::expected<bool, CaptivePortalError>> check_captive_portal(pemu_dns::DnsResolver resolver,
                                                                             std::vector<pemu_base::RelayUrl> relays,
                                                                             pemu_base::CaTlsConfig trust,
                                                                             std::optional<std::string> proxy_url);

// The report generator's captive-portal task: waits kCaptivePortalDelay on `clock`, runs the check within
// kCaptivePortalTimeout, logs its failures, and gives the outcome (nullopt: unknown). Cancelling `token` ends it
// with an unknown outcome.
asio::awaitable<std::optional<bool>> captive_portal_task(base::async::Clock& clock, base::async::CancellationToken token,
                                                         pemu_dns::DnsResolver resolver,
                                                         std::vector<pemu_base::RelayUrl> relays,
                                                         pemu_base::CaTlsConfig trust,
                                                         std::optional<std::string> proxy_url);

}  // namespace pemu::net_report
