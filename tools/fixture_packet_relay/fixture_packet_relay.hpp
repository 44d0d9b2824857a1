// A packet relay server for tests, on the test relay's listener and TLS identity: PUT <prefix>/<z32 key> keeps the
// latest payload per key (answering 204), GET <prefix>/<z32 key> returns it (200) or 404. Scripted answers: a fixed
// status, silence after the request (a hung server), a body sent in two halves with a pause between, an oversized
// body, or a given body in place of the stored one (a packet signed by another key). Counts what it serves, and
// lets a test wait for a number of uploads without a clock. Runs on a run time of its own until it is destroyed.
#pragma once

#include "test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fixture_packet_relay {

struct Script {
  int put_status = 0;  // 0: store and answer 204; otherwise answer this status and store nothing
  int get_status = 0;  // 0: 200 with the stored payload, or 404; otherwise this status with an empty body
  bool hang = false;   // read the request head, then never answer (the connection stays open)
  std::optional<std::vector<std::uint8_t>> get_body;  // GET answers 200 with these bytes instead
  std::size_t oversized = 0;                          // > 0: GET answers 200 with this many bytes
  std::chrono::milliseconds body_pause{0};            // pause between the two halves of a GET body
};

struct Counters {
  std::uint64_t puts = 0;    // PUT requests answered (any status)
  std::uint64_t stored = 0;  // payloads kept
  std::uint64_t gets = 0;    // GET requests answered (any status)
  std::uint64_t hung = 0;    // requests left unanswered
  std::uint64_t hung_closed = 0;  // ... whose client then went away
};

struct Options {
  std::string listen_ip = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<fixture_relay::RelayIdentity> tls;  // without it: plain HTTP
  Script script;
};

class Server {
 public:
  static std::expected<std::unique_ptr<Server>, std::string> start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "https://<host>:<port>/packet" (or http without TLS).
  std::string url(const std::string& host) const;
  void set_script(Script script);
  Counters counters() const;
  // The latest payload stored for a key (its z-base-32 text).
  std::optional<std::vector<std::uint8_t>> payload(const std::string& z32) const;
  // Blocks the calling thread (a test's) until `n` PUT requests have been answered.
  void wait_for_puts(std::uint64_t n) const;
  // Blocks until `n` requests have been left unanswered.
  void wait_for_hung(std::uint64_t n) const;
  // Blocks until the clients of `n` unanswered requests have gone away.
  void wait_for_hung_closed(std::uint64_t n) const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace fixture_packet_relay
