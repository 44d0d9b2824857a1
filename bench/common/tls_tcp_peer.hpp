// The peers of the QUIC benchmarks, measured in the calling process on loopback: GnuTLS TLS 1.3 over TCP with
// mutual Ed25519 raw-public-key authentication (the QUIC adapter's priority string, so the same cipher), and plain
// TCP. Each side runs on a thread of its own; CPU time is the whole process's (both sides, user + system).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace bench::peers {

struct HandshakeFigures {
  int count = 0;
  double per_second = 0;      // handshakes one after another, each on a fresh TCP connection
  double median_us = 0;       // connect() to the client's handshake done
  double median_both_us = 0;  // connect() to the client holding a byte the server sent after its handshake was done
  std::string cipher;
};

struct ThroughputFigures {
  std::uint64_t bytes = 0;
  double mb_per_s = 0;       // 10^6 bytes per second, first byte sent to the receiver's acknowledgement of the last
  double cpu_s_per_gib = 0;  // process CPU seconds (sender + receiver) per 2^30 bytes
  std::string cipher;        // empty for plain TCP
};

std::expected<HandshakeFigures, std::string> tls_tcp_handshakes(int count);
std::expected<ThroughputFigures, std::string> tls_tcp_throughput(std::uint64_t bytes);
// Between two network namespaces (`ip netns` names): the server listens on `server_ip` (IPv4) in `server_ns`, the
// client connects from `client_ns`; each side's socket is made in its namespace.
struct Hosts {
  std::string server_ns, client_ns, server_ip;
};
std::expected<ThroughputFigures, std::string> tls_tcp_throughput_between(std::uint64_t bytes, const Hosts& hosts);
std::expected<ThroughputFigures, std::string> tcp_throughput(std::uint64_t bytes);
// The same two transfers with the receiver writing every byte to the file `path` (created or truncated) and
// syncing it before it acknowledges the last byte.
std::expected<ThroughputFigures, std::string> tls_tcp_throughput_to_file(std::uint64_t bytes, const std::string& path);
std::expected<ThroughputFigures, std::string> tcp_throughput_to_file(std::uint64_t bytes, const std::string& path);

// User + system CPU seconds of this process so far (every thread).
double process_cpu_seconds();

}  // namespace bench::peers
