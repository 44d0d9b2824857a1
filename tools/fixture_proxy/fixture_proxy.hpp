// An HTTP CONNECT proxy for tests, plain or TLS: records every request head, and tunnels to the requested
// host:port, or demands credentials (407 while the Proxy-Authorization value differs from the expected one),
// refuses (502), or stalls (reads the request and never answers). Runs on a run time of its own until it is
// destroyed; only loopback targets are tunnelled.
#pragma once

#include "test_ca.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fixture_proxy {

struct Script {
  enum class Mode { Tunnel, Refuse, Stall };
  Mode mode = Mode::Tunnel;
  // The whole Proxy-Authorization value a request must carry ("Basic <base64 of user:password>"); 407 otherwise.
  std::optional<std::string> require_authorization;
  // Bytes sent right after the 200 answer, in the same write (what a client must keep for the tunnel's reader).
  std::vector<std::uint8_t> after_answer;
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  int answered = 0;                                          // the status sent (0: none)
};

struct Options {
  std::string listen_ip = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<fixture_relay::RelayIdentity> tls;  // TLS to the proxy
  Script script;
};

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  const std::vector<std::uint8_t>& ca_der() const;
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" style, with optional credentials.
  std::string url(const std::string& host, const std::string& userinfo = {}) const;

  void set_script(Script script);
  std::vector<SeenRequest> requests() const;
  std::uint64_t tunnels() const;  // tunnels opened

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the proxy's tasks
};

}  // namespace fixture_proxy
