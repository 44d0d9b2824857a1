// GnuTLS for the endpoint: the raw-public-key credentials of its Ed25519 key, and one TLS 1.3 session per
// connection with mandatory ALPN, client authentication, no SNI, no early data and no tickets.
#include "pemu/quic/net/core.hpp"
#include "pemu/quic/tls_identity.hpp"

#include "base/secret.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

namespace pemu::quic::net::detail {

namespace {

// TLS 1.3 alone, Ed25519 signatures alone, raw public keys for both sides.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "%DISABLE_TLS13_COMPAT_MODE";

// PKCS#8 DER of an Ed25519 private key: this prefix, then the 32-byte seed.
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70,
                                         0x04, 0x22, 0x04, 0x20};

ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

// The certificate check of both sides, run by GnuTLS when the peer's Certificate arrives.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& c = *static_cast<ConnState*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
  unsigned n = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
  std::vector<std::span<const std::uint8_t>> certs;
  for (unsigned i = 0; list && i < n; ++i) certs.emplace_back(list[i].data, list[i].size);
  const auto checked = c.side == Side::Dialler
                           ? tls::check_server_certificates(certs, tls::name::encode(*c.expected))
                           : tls::check_client_certificates(certs);
  if (!checked) return -1;
  c.remote_id = *checked;
  return 0;
}

}  // namespace

std::expected<void, StartError> EndpointCore::init() {
  const auto signing = base::crypto::ed25519::SigningKey::from_seed(config.key.bytes());
  id = signing.public_key();
  if (gnutls_certificate_allocate_credentials(&cred) < 0) return std::unexpected(StartError::TlsConfig);
  const tls::Spki spki = tls::spki_from_key(id);
  base::SecretVec pkcs8(sizeof kPkcs8Prefix + 32);
  std::copy(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix), pkcs8.data());
  std::copy(config.key.bytes().begin(), config.key.bytes().end(), pkcs8.data() + sizeof kPkcs8Prefix);
  gnutls_datum_t spki_d{const_cast<unsigned char*>(spki.data()), static_cast<unsigned>(spki.size())};
  gnutls_datum_t key_d{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  if (gnutls_certificate_set_rawpk_key_mem(cred, &spki_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0) <
      0) {
    return std::unexpected(StartError::TlsConfig);
  }
  if (config.presented_keys_for_tests) {
    if (gnutls_certificate_allocate_credentials(&test_cred) < 0) return std::unexpected(StartError::TlsConfig);
    gnutls_certificate_set_flags(test_cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    for (const Bytes& presented : *config.presented_keys_for_tests) {
      gnutls_datum_t p{const_cast<unsigned char*>(presented.data()), static_cast<unsigned>(presented.size())};
      if (gnutls_certificate_set_rawpk_key_mem(test_cred, &p, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0,
                                               0) < 0) {
        return std::unexpected(StartError::TlsConfig);
      }
    }
  }
  return {};
}

bool EndpointCore::setup_tls(ConnState& c, bool server, std::span<const Bytes> alpns) {
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c.tls, flags) < 0) return false;
  c.ref.get_conn = conn_of;
  c.ref.user_data = &c;
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (configured != 0 || gnutls_priority_set_direct(c.tls, kPriority, nullptr) < 0 ||
      gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, !server && test_cred ? test_cred : cred) < 0) {
    return false;
  }
  gnutls_session_set_ptr(c.tls, &c.ref);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  if (server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (const Bytes& a : alpns) {
    protos.push_back({const_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  // The server refuses a client that offers none of its protocols (no_application_protocol).
  if (gnutls_alpn_set_protocols(c.tls, protos.data(), static_cast<unsigned>(protos.size()),
                                server ? GNUTLS_ALPN_MANDATORY : 0) < 0) {
    return false;
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

}  // namespace pemu::quic::net::detail
