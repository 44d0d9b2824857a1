// A small scripted relay for the relay client's tests, built on the client's own byte layers in their server
// roles: loopback TCP, optional TLS, the upgrade, the handshake's server side, and an echo of datagrams.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "pemu_relay/client/http1.hpp"
#include "pemu_relay/client/tls_stream.hpp"

namespace pemu::relay::testing {

// Two connected loopback TCP sockets on `ex`: the dialling one first.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(const asio::any_io_executor& ex);

// A file of the component's testdata as bytes (empty when missing).
std::vector<std::uint8_t> read_file(const std::string& path);

struct RigScript {
  std::optional<client::TlsServerConfig> tls;  // none: plain TCP
  bool stall = false;                          // after TCP (and TLS): read and never answer
  int upgrade_status = 101;
  std::optional<std::string> protocol = std::string("pemu-relay-v3");  // the answer's sub-protocol field
  bool wrong_accept = false;
  enum class Auth { HeaderOrChallenge, Challenge, Deny };
  Auth auth = Auth::HeaderOrChallenge;
  std::string deny_reason = "go away";
  // The canonical URL a version-3 challenge answer must be bound to; none: unbound.
  std::optional<std::string> bound_url;
  // Bound to "http://127.0.0.1:<the rig's port>/" instead (a plain rig's own URL).
  bool bound_to_own_url = false;
  bool ping_after_confirm = false;  // a WebSocket ping right after the verdict
  // Acts as an HTTP proxy first: a CONNECT is answered with this status; after a 2xx the same connection goes
  // on as the relay (the proxy and the relay in one).
  std::optional<int> proxy_status;
};

// What the rig saw; a copy.
struct RigRecord {
  int connections = 0;
  std::optional<client::http1::RequestHead> request;
  bool header_present = false;
  bool header_verified = false;
  bool challenge_sent = false;
  bool challenge_verified = false;
  bool confirmed = false;
  bool pong_seen = false;
  std::optional<std::uint16_t> close_code;  // a close the client sent
  std::size_t datagrams_echoed = 0;
  std::size_t stalled_bytes = 0;  // read by a stalling rig
  std::optional<client::http1::RequestHead> proxy_request;  // a CONNECT it answered
};

class Rig {
 public:
  Rig(base::async::RuntimeHandle rt, RigScript script);
  ~Rig();
  std::uint16_t port() const;
  RigRecord record() const;
  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace pemu::relay::testing
