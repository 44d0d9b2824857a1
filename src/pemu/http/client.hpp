// The reachability code's HTTP client: libcurl's multi interface driven by the run time's event loop (no thread
// per request). Host names, the proxy's included, are resolved by the endpoint's DNS resolver and handed to curl,
// which never resolves a name itself; trust comes from a CaTlsConfig; redirects are never followed; exactly the
// given proxy or none is used (proxy variables of the environment are ignored). Copies share one connection pool.
#pragma once

#include "base/async/clock.hpp"
#include "base/error.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_base/endpoint_addr.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu_dns {
class DnsResolver;
}

namespace pemu::http {

enum class HttpErrorKind {
  InvalidUrl,       // "invalid request URL"
  InvalidProxy,     // "invalid proxy URL"
  InvalidTrust,     // "trust setting not usable by the HTTP client"
  Resolve,          // "name resolution failed"
  Connect,          // "could not connect"
  Tls,              // "TLS handshake failed"
  Send,             // "request failed"
  Body,             // "reading the response body failed"
  BodyTooLarge,     // "response body too large"
  TimedOut,         // "request timed out"
  Internal,         // "HTTP client failure"
};
std::string_view describe(HttpErrorKind kind);
struct HttpError : base::Error<HttpErrorKind> {
  using Error::Error;
  using enum HttpErrorKind;
  // The client could not reach the server (or the proxy): no connection was made.
  bool is_connect() const { return kind() == Connect || kind() == Resolve; }
};

struct Header {
  std::string name;
  std::string value;
};

// How much of a response body is read.
struct BodyLimit {
  enum class Over {
    Stop,  // keep reading chunks until `max` bytes or more have arrived, then stop; the response is a success
    Fail,  // more than `max` bytes is BodyTooLarge
  };
  std::size_t max = 0;  // 0 with Stop: the body is not read at all
  Over over = Over::Stop;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::vector<std::uint8_t> body;  // sent as it is (PUT)
  BodyLimit body_limit;
};

struct Response {
  int status = 0;
  std::string reason;
  std::vector<Header> headers;  // of the final response head, as received
  std::vector<std::uint8_t> body;
  std::size_t body_seen = 0;  // bytes of body that arrived (more than body.size() when the read was cut)
  base::async::TimePoint head_at;  // on the client's clock, when the final response head had arrived
  // The first header named `name` (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientConfig {
  pemu_base::CaTlsConfig trust = pemu_base::CaTlsConfig::system_roots();
  // Resolves every host name; without one only IP literals can be reached.
  std::shared_ptr<const pemu_dns::DnsResolver> dns;
  // Every request goes through this proxy (CONNECT tunnels, whatever the scheme); none: no proxy at all.
  std::optional<std::string> proxy_url;
  // Bounds each request (resolution included), on `clock`; expiry is TimedOut.
  std::optional<base::async::Duration> request_timeout;
  base::async::Clock* clock = nullptr;  // null: the steady clock; it must outlive the client

  // For callers outside the endpoint (the assistant's provider requests), which have no endpoint resolver:
  // Bounds establishing a connection (the TLS handshake included); expiry is TimedOut.
  std::optional<base::async::Duration> connect_timeout;
  // Names are resolved by curl with the system's resolver instead of `dns`.
  bool system_resolver = false;
  // The environment's proxy variables decide (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY, NO_PROXY, as curl reads them),
  // instead of `proxy_url`; implies system_resolver for the proxy's name.
  bool environment_proxy = false;
  // Only "https" URLs: any other is InvalidUrl before a connection is made.
  bool https_only = false;
  // TLS 1.2 is the oldest version accepted (otherwise the TLS library's own minimum).
  bool tls12_minimum = false;
};

class Client {
 public:
  // Fails with InvalidProxy for a proxy URL that is not http(s) with a host, and InvalidTrust for a trust
  // setting curl cannot apply (a custom verifier, or no roots at all).
  static std::expected<Client, HttpError> make(asio::any_io_executor executor, ClientConfig config);

  // Sends the request and waits for its response head (and the body as the limit says). Dropping the wait
  // abandons the request.
  asio::awaitable<std::expected<Response, HttpError>> send(Request request) const;

  // Requests on the way now (tests).
  std::size_t in_flight() const;

  struct Engine;

 private:
  explicit Client(std::shared_ptr<Engine> e) : e_(std::move(e)) {}
  std::shared_ptr<Engine> e_;
};

// The client's name lookup on the endpoint's resolver: the staggered IPv4+IPv6 lookup (3 s a try), each address
// with port 0 (the client fills in the port), IPv4 first; the attempts' errors as Resolve.
asio::awaitable<std::expected<std::vector<pemu_base::SocketAddr>, HttpError>> resolve_host(pemu_dns::DnsResolver resolver,
                                                                                        std::string host);

// "OK", "No Content", ...; empty for codes without a standard phrase.
std::string_view reason_phrase(int status);

}  // namespace pemu::http
