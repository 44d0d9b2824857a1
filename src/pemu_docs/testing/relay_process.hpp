// The test relay as a separate process (tools/fixture_relay's program) for tests that restart it: TLS on
// 127.0.0.1 with its CA and certificate kept in a state folder, so that a relay started again on the same port
// and folder is the same relay to its clients.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pemu::docs::testing {

class RelayProcess {
 public:
  // `program` is the fixture relay's executable; nothing runs until start().
  RelayProcess(std::string program, std::filesystem::path state_dir);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Starts the relay on `port` (0: any) and waits until it listens. A port just left by a killed relay may take
  // a moment to come free: the start is tried again for a generous while. False when it never listened.
  bool start(std::uint16_t port = 0);
  // Kills the relay at once (its connections end without a goodbye) and waits for its end.
  void kill();
  bool running() const { return pid_ != 0; }

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>/".
  std::string url() const;
  // The test CA's certificate (DER) that clients must trust.
  const std::vector<std::uint8_t>& ca_der() const { return ca_der_; }
  // The relay's counters by name (tls_handshakes, datagrams_forwarded, ...); empty when it does not answer.
  std::map<std::string, std::uint64_t> counters();

 private:
  bool start_once(std::uint16_t port);

  std::string program_;
  std::filesystem::path state_dir_;
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;  // its standard input and output
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> ca_der_;
};

}  // namespace pemu::docs::testing
