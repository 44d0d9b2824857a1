// The test relay's address-discovery service: QUIC with ALPN "/pemu-qad/0" on a UDP port of its own, the
// certificate of the relay's test CA, and on the client's one bidirectional stream a record of the address the
// client's packets come from, at once and on every change. Scriptable: a fixed fake address, a change after a
// delay, refusal, silence, a stream opened by the server, bytes that are no record. Runs on a run time of its
// own until it is destroyed.
#pragma once

#include "pemu_base/endpoint_addr.hpp"
#include "test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fixture_relay {

struct QadScript {
  // Report this address instead of the one observed.
  std::optional<pemu_base::SocketAddr> fake_addr;
  // This long after the first record, report `to` (a scripted change of the client's address).
  struct Change {
    std::chrono::milliseconds after{0};
    pemu_base::SocketAddr to;
  };
  std::optional<Change> change;
  bool refuse = false;       // refuse every attempt
  bool silent = false;       // leave every attempt unanswered
  bool open_stream = false;  // open a bidirectional stream of the server's own after the handshake
  // Written after the first record: bytes that are no record (or anything else).
  std::optional<std::vector<std::uint8_t>> raw_after_first;
};

struct QadCounters {
  std::uint64_t attempts = 0;
  std::uint64_t accepted = 0;  // handshakes completed
  std::uint64_t records = 0;   // records written
  std::uint64_t server_streams_refused = 0;  // own streams the client's limits did not allow
  std::uint64_t open = 0;      // connections open now
};

struct QadOptions {
  std::string listen_ip = "127.0.0.1";  // or "::1", "::"
  std::uint16_t port = 0;
  RelayIdentity identity;  // the certificate served (the relay's)
  QadScript script;
};

class QadServer {
 public:
  static std::expected<std::unique_ptr<QadServer>, std::string> start(QadOptions options);
  ~QadServer();
  QadServer(const QadServer&) = delete;
  QadServer& operator=(const QadServer&) = delete;

  std::uint16_t port() const;
  // Applies to attempts from now on (a change of `fake_addr` also to open connections' next record).
  void set_script(QadScript script);
  // Closes every open connection with `code` and `reason`.
  void close_all(std::uint64_t code, const std::string& reason);
  QadCounters counters() const;

  struct Impl;

 private:
  explicit QadServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace fixture_relay
