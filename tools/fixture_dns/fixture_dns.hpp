// A DNS server for tests: UDP and TCP on one address (port 0 picks one), answers scripted per name and type
// (A, AAAA, TXT records, NXDOMAIN, SERVFAIL, a malformed reply, a delay, silence), and query counts per name.
// Runs on a thread of its own until it is destroyed.
#pragma once

#include "pemu_base/endpoint_addr.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fixture_dns {

struct Answer {
  enum class Kind { Records, NxDomain, ServFail, Malformed, Silence };
  Kind kind = Kind::Records;
  std::vector<std::array<std::uint8_t, 4>> a;
  std::vector<std::array<std::uint8_t, 16>> aaaa;
  std::vector<std::vector<std::string>> txt;  // one TXT record per entry: its character strings (any bytes)
  std::chrono::milliseconds delay{0};         // the reply is sent this long after the query

  static Answer nxdomain() { return Answer{Kind::NxDomain}; }
  static Answer servfail() { return Answer{Kind::ServFail}; }
  static Answer malformed() { return Answer{Kind::Malformed}; }
  static Answer silence() { return Answer{Kind::Silence}; }
  static Answer none() { return Answer{}; }
  static Answer v4(std::vector<std::array<std::uint8_t, 4>> addrs) { return Answer{Kind::Records, std::move(addrs)}; }
  static Answer v6(std::vector<std::array<std::uint8_t, 16>> addrs) { return Answer{Kind::Records, {}, std::move(addrs)}; }
  static Answer texts(std::vector<std::vector<std::string>> records) {
    return Answer{Kind::Records, {}, {}, std::move(records)};
  }
  Answer after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

class Server {
 public:
  // Listens on `ip` (IPv4 or IPv6 text) and `port` over UDP and TCP (the same port).
  static std::expected<std::unique_ptr<Server>, std::string> start(const std::string& ip, std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  pemu_base::SocketAddr addr() const;

  // The answers to `name` (with or without its final dot) for `type`: the k-th query gets answers[k], the last
  // one repeating. A name with no script answers NXDOMAIN; a scripted name asked for another type answers with
  // no records.
  void set(std::string_view name, std::uint16_t type, std::vector<Answer> answers);
  std::size_t queries(std::string_view name) const;
  std::size_t queries(std::string_view name, std::uint16_t type) const;
  std::size_t total_queries() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fixture_dns
