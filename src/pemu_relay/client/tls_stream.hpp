// TLS 1.3 and 1.2 over a byte stream, in the client role (certificate chain and host name checked, SNI for DNS
// names, no resumption, keying material exported) and in the server role (a certificate and key given in
// memory). The TLS engine stays inside tls_stream.cpp.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_relay/client/byte_stream.hpp"

namespace pemu::relay::client {

enum class TlsErrorKind {
  Config,     // credentials could not be built ("invalid TLS configuration", caused by the reason)
  Handshake,  // the handshake failed ("TLS handshake failed", caused by the engine's or the verifier's text)
  Io,         // the stream below failed during the handshake ("i/o error during TLS handshake")
  Export,     // keying material could not be exported
};
std::string_view describe(TlsErrorKind kind);
struct TlsError : base::Error<TlsErrorKind> {
  using Error::Error;
  using enum TlsErrorKind;
};

// A client's trust and settings, built once and shared by every connection made with it (cheap to copy).
class TlsClientConfig {
 public:
  // Loads the roots `trust` names (the system store is read here, not per connection). OnlyRoots without a
  // single parsable certificate fails with Config.
  static std::expected<TlsClientConfig, TlsError> make(const pemu_base::CaTlsConfig& trust);
  struct Impl;
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  explicit TlsClientConfig(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A server's identity: a certificate chain (the leaf first) and its private key, each PEM ("-----BEGIN ...")
// or DER (one certificate; a PKCS#8 or plain key).
class TlsServerConfig {
 public:
  static std::expected<TlsServerConfig, TlsError> make(std::span<const std::uint8_t> cert_chain,
                                                       std::span<const std::uint8_t> private_key);
  struct Impl;
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  explicit TlsServerConfig(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Whether a text may be sent as a TLS server name and checked against a certificate: a DNS name (SNI is sent)
// or an IPv4/IPv6 literal (checked against the certificate's IP addresses; no SNI).
bool valid_tls_server_name(std::string_view name);

// One TLS session over `inner`. The ByteStream contract holds: one read and one write may overlap.
class TlsStream final : public ByteStream {
 public:
  // Runs the client handshake; `server_name` (see valid_tls_server_name) must match the certificate.
  static asio::awaitable<std::expected<std::unique_ptr<TlsStream>, TlsError>> connect(
      std::unique_ptr<ByteStream> inner, const TlsClientConfig& config, std::string server_name);
  // Runs the server handshake (no client certificate asked for).
  static asio::awaitable<std::expected<std::unique_ptr<TlsStream>, TlsError>> accept(
      std::unique_ptr<ByteStream> inner, const TlsServerConfig& config);

  ~TlsStream() override;

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<IoResult<void>> shutdown() override;
  void close() override;
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const override;
  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const override;
  TlsStream* tls() override { return this; }

  // Keying material of RFC 5705 / RFC 8446 section 7.5 for `label` and `context`; fails with Export when the
  // session is in an error state or the engine refuses.
  std::expected<void, TlsError> export_keying_material(std::string_view label,
                                                       std::span<const std::uint8_t> context,
                                                       std::span<std::uint8_t> out);
  // "TLS1.3" or "TLS1.2".
  std::string protocol_version() const;
  // Whether the session was resumed (never, on either side: no tickets are issued or used).
  bool resumed() const;
  // The name the client sent as SNI (the server's view); empty when none.
  std::string sni() const;

  struct Impl;

 private:
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pemu::relay::client
