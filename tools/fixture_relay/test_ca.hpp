// A certificate authority for tests: a self-signed CA and server certificates it issues for given names (DNS
// names or IP literals), made with GnuTLS's X.509 calls, kept as PEM. An identity can be saved to a directory and
// loaded from it again, so that a restarted relay keeps the certificate its clients trust.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace fixture_relay {

struct TestCa {
  std::string cert_pem;
  std::string key_pem;
  std::vector<std::uint8_t> cert_der;

  // A new CA (ECDSA P-256, valid from an hour ago for ten years) named `common_name`.
  static std::expected<TestCa, std::string> create(const std::string& common_name);
  static std::expected<TestCa, std::string> from_pem(std::string cert_pem, std::string key_pem);
};

struct ServerIdentity {
  std::string cert_pem;  // the leaf, then the CA
  std::string key_pem;
};

// A server certificate for `names` (each a DNS name or an IPv4/IPv6 literal, as subject alternative names),
// signed by `ca`.
std::expected<ServerIdentity, std::string> issue_server_cert(const TestCa& ca, const std::vector<std::string>& names);

// A relay's whole TLS identity.
struct RelayIdentity {
  TestCa ca;
  ServerIdentity server;
};

// Loads ca.pem, ca-key.pem, cert.pem and key.pem from `dir` when all four are there; otherwise makes a new CA and a
// server certificate for `names` and writes the four files (creating `dir`).
std::expected<RelayIdentity, std::string> load_or_create_identity(const std::string& dir,
                                                                  const std::vector<std::string>& names);
// A new identity kept in memory only.
std::expected<RelayIdentity, std::string> create_identity(const std::vector<std::string>& names);

}  // namespace fixture_relay
