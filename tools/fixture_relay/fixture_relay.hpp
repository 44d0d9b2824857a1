// A relay server for tests. Plain WebSocket (for clients that opted in to plaintext) or TLS with a certificate
// from a test CA; the upgrade on "/relay" with version negotiation; the relay's side of the handshake (the
// key-material header checked against the TLS session, otherwise a signed challenge, bound to the relay URL on
// version 3; confirm or deny); datagram frames forwarded between connected clients by endpoint id (a datagram
// sent to one's own id comes back), EndpointGone to a client's correspondents when it leaves; "/ping" and
// "/generate_204" (the challenge header echoed) with scriptable answers; scripted misbehaviour; counters.
// Runs on a run time of its own until it is destroyed.
#pragma once

#include "pemu_relay/protocol_version.hpp"
#include "test_ca.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fixture_relay {

// A WebSocket message the relay sends unasked right after it confirmed a client (relay frames as binary
// messages, or anything else to test the client's refusals).
struct Push {
  enum class Kind { Binary, Text };
  Kind kind = Kind::Binary;
  std::vector<std::uint8_t> payload;
};

// Relay frames a script can push (built with the relay's own frame encoder).
std::vector<std::uint8_t> ping_frame(std::array<std::uint8_t, 8> payload);
std::vector<std::uint8_t> health_frame(std::string problem);
std::vector<std::uint8_t> restarting_frame(std::chrono::milliseconds reconnect_in, std::chrono::milliseconds try_for);
std::vector<std::uint8_t> status_frame(std::uint8_t code);

// How the relay behaves; the defaults make a well-behaved relay.
struct Script {
  // --- the upgrade ---
  // Versions the relay speaks; it selects the newest one the client offers, and answers 426 when there is none.
  std::vector<pemu::relay::ProtocolVersion> versions = {pemu::relay::ProtocolVersion::V1,
                                                         pemu::relay::ProtocolVersion::V2,
                                                         pemu::relay::ProtocolVersion::V3};
  // Answer every upgrade with this status instead (426, 200, 503, ...).
  std::optional<int> upgrade_status;
  // The "sec-websocket-protocol" value of the 101 answer, instead of the selected token; nullopt inside: no such
  // header at all. Versions the client cannot know are then handled as the selected version's frames.
  std::optional<std::optional<std::string>> version_header;

  // --- the handshake ---
  // Confirm a valid key-material header at once (no challenge). Off: always challenge.
  bool accept_key_material = true;
  // Deny every client with this reason as the first handshake message.
  std::optional<std::string> deny;
  // The relay URL a version-3 challenge answer must be bound to; by default "http(s)://" + the request's Host + "/"
  // in its canonical form.
  std::optional<std::string> bound_url;

  // --- stalling: the relay stops answering at this point, holding the connection open ---
  enum class Stall { None, AfterAccept, AfterRequest, AfterUpgrade };
  Stall stall = Stall::None;

  // --- after the confirmation ---
  std::vector<Push> pushes;  // sent at once, in order
  // Closes the connection right after sending its first pong (to a client's relay ping).
  bool drop_after_first_pong = false;
  // Every message the relay sends after the confirmation waits this long first.
  std::chrono::milliseconds frame_delay{0};

  // --- the HTTP probes ---
  int ping_status = 200;
  std::size_t ping_body = 0;                 // bytes of body in the /ping answer, written 1,000 at a time
  std::optional<std::string> ping_location;  // a Location header on the /ping answer
  int generate_204_status = 204;
  enum class Echo { Right, Missing, Wrong };
  Echo generate_204_echo = Echo::Right;
};

struct Counters {
  std::uint64_t tcp_accepted = 0;
  std::uint64_t tls_handshakes = 0;
  std::uint64_t upgrades = 0;          // 101 answers
  std::uint64_t upgrades_refused = 0;  // other answers to an upgrade request
  std::uint64_t key_material_auths = 0;
  std::uint64_t challenges = 0;
  std::uint64_t challenge_auths = 0;
  std::uint64_t denied = 0;  // denials sent (scripted, or a bad challenge answer)
  std::uint64_t datagrams_forwarded = 0;
  std::uint64_t endpoint_gone_sent = 0;
  std::uint64_t relay_pings = 0;  // relay Ping frames from clients
  std::uint64_t relay_pongs = 0;  // relay Pong frames from clients
  std::uint64_t http_pings = 0;
  std::uint64_t http_generate_204 = 0;
  std::uint64_t clients = 0;  // connected (confirmed) now
  std::uint64_t datagrams_dropped = 0;  // datagram frames lost at a receiver's full queue

  // "tcp_accepted=1 tls_handshakes=1 ..." in the order above.
  std::string to_line() const;
};

// What the relay saw of an upgrade request (for checks of what a client sends).
struct SeenUpgrade {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::optional<pemu::relay::ProtocolVersion> selected;
};

struct Options {
  std::string listen_ip = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any
  // TLS: the identity to serve (see test_ca.hpp). Without it the relay speaks plain HTTP and WebSocket.
  std::optional<RelayIdentity> tls;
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
  // The CA's certificate (DER) clients trust; empty without TLS.
  const std::vector<std::uint8_t>& ca_der() const;
  // "http://127.0.0.1:<port>/" or "https://localhost:<port>/" style URLs for a given host text.
  std::string relay_url(const std::string& host) const;

  // Applies to connections accepted from now on.
  void set_script(Script script);
  Counters counters() const;
  std::vector<SeenUpgrade> seen_upgrades() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the relay's tasks
};

}  // namespace fixture_relay
