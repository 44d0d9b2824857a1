// A fake AI server for tests and benchmarks: answers "/v1/models", "/v1/chat/completions", "/v1/messages" (or any
// path) with scripted statuses, bodies, delays, hangs and oversized bodies, over plain HTTP or TLS with a
// certificate of the test CA, and records every request's method, target, headers and body. Runs on a run time
// of its own until it is destroyed.
#pragma once

#include "test_ca.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake_ai {

// Holds the answers of the replies that carry it until it is opened (once open, it stays open).
struct Gate {
  std::atomic<bool> open{false};
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // more header fields (Location, ...)
  std::chrono::milliseconds delay{0};  // waits this long after reading the request
  bool hang = false;                   // reads the request and never answers (holds the connection open)
  // Sends this many bytes of body (after `body`) in chunked encoding, without a length: an answer too large.
  std::size_t oversize = 0;
  std::shared_ptr<Gate> gate;  // reads the request, then answers only once the gate is open
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  // The first header named `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct Options {
  std::string listen_ip = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::optional<fixture_relay::RelayIdentity> tls;
};

// A models list answer: {"object":"list","data":[{"id":..,"object":"model"},...]}.
std::string models_body(const std::vector<std::string>& ids);
// A chat-completions answer with one choice whose content is `text`.
std::string chat_body(const std::string& text);

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  const std::vector<std::uint8_t>& ca_der() const;
  // "http://<host>:<port>" or "https://<host>:<port>" (no trailing slash).
  std::string base_url(const std::string& host = "127.0.0.1") const;

  // The answer for requests to `path` (the request target without a query); other paths answer 404.
  void set_reply(const std::string& path, Reply reply);
  std::vector<SeenRequest> requests() const;
  std::uint64_t connections() const;  // TCP connections accepted

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace fake_ai
