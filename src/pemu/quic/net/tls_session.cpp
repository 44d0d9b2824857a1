// GnuTLS for the endpoint: the raw-public-key credentials of its Ed25519 key, and one TLS 1.3 session per
// connection with mandatory ALPN, client authentication, no SNI, no early data and no tickets.
// The second profile, for servers with X.509 certificates: the dialler checks the chain against its trust and the
// server name (sent as SNI when it is a DNS name) and presents no key; an endpoint given a certificate serves it
// and asks for no client certificate.
#include "pemu/quic/net/core.hpp"
#include "pemu/quic/tls_identity.hpp"

#include "base/secret.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include <arpa/inet.h>

namespace pemu::quic::net::detail {

namespace {

// TLS 1.3 alone, X25519 key exchange alone, Ed25519 signatures alone, raw public keys for both sides. (The
// library's own order puts P-256 first: a dialler then makes a key share of each, and the acceptor takes P-256.)
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

// PKCS#8 DER of an Ed25519 private key: this prefix, then the 32-byte seed.
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70,
                                         0x04, 0x22, 0x04, 0x20};

// TLS 1.3 alone with X.509 certificates.
constexpr const char* kX509Priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

bool is_ip_literal(const std::string& name) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

// The dialler's check of an X.509 server: the caller's verifier, or the chain against the trust and the name.
int verify_x509_server(gnutls_session_t session, ConnState& c) {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    c.verify_failure = "server presented no X.509 certificate";
    return -1;
  }
  if (c.verifier) {
    unsigned n = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
    std::vector<pemu_base::DerCertificate> chain;
    for (unsigned i = 0; list && i < n; ++i) chain.emplace_back(list[i].data, list[i].data + list[i].size);
    if (auto ok = (*c.verifier)(chain, *c.server_name); !ok) {
      c.verify_failure = ok.error();
      return -1;
    }
  } else {
    unsigned status = 0;
    gnutls_typed_vdata_st data{};
    data.type = GNUTLS_DT_DNS_HOSTNAME;
    data.data = reinterpret_cast<unsigned char*>(c.server_name->data());
    if (gnutls_certificate_verify_peers(session, &data, 1, &status) < 0 || status != 0) {
      gnutls_datum_t text{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        c.verify_failure.assign(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
      } else {
        c.verify_failure = "certificate not trusted";
      }
      return -1;
    }
  }
  c.remote_id = RemoteId{};  // a server of this kind has no endpoint id
  return 0;
}

ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

// The certificate check of both sides, run by GnuTLS when the peer's Certificate arrives.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& c = *static_cast<ConnState*>(ref->user_data);
  if (c.server_name) return verify_x509_server(session, c);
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
  if (config.server_certificate) {
    if (gnutls_certificate_allocate_credentials(&x509_cred) < 0) return std::unexpected(StartError::TlsConfig);
    const auto& [cert_pem, key_pem] = *config.server_certificate;
    gnutls_datum_t cert_d{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                          static_cast<unsigned>(cert_pem.size())};
    gnutls_datum_t x509_key_d{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                              static_cast<unsigned>(key_pem.size())};
    if (gnutls_certificate_set_x509_key_mem(x509_cred, &cert_d, &x509_key_d, GNUTLS_X509_FMT_PEM) < 0) {
      return std::unexpected(StartError::TlsConfig);
    }
  }
  return {};
}

std::expected<gnutls_certificate_credentials_t, ConnectError> make_trust(const pemu_base::CaTlsConfig& trust) {
  using Kind = pemu_base::CaTlsConfig::Kind;
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) < 0) {
    return std::unexpected(ConnectError(ConnectError::NoDefaultClientConfig));
  }
  int roots = 0;
  if (trust.kind == Kind::SystemRoots) roots += std::max(0, gnutls_certificate_set_x509_system_trust(cred));
  if (trust.kind != Kind::CustomVerifier) {
    for (const auto& der : trust.roots) {
      gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
      const int added = gnutls_certificate_set_x509_trust_mem(cred, &d, GNUTLS_X509_FMT_DER);
      if (added > 0) roots += added;
    }
  }
  if ((trust.kind == Kind::OnlyRoots && roots == 0) || (trust.kind == Kind::CustomVerifier && !trust.verifier)) {
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(ConnectError(ConnectError::NoDefaultClientConfig));
  }
  return cred;
}

bool EndpointCore::setup_tls(ConnState& c, bool server, std::span<const Bytes> alpns) {
  // The X.509 profile: this endpoint serves a certificate, or this dial goes to a server with one.
  const bool x509 = server ? x509_cred != nullptr : c.server_name.has_value();
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | (x509 ? 0 : GNUTLS_ENABLE_RAWPK) |
                         GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c.tls, flags) < 0) return false;
  c.ref.get_conn = conn_of;
  c.ref.user_data = &c;
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  gnutls_certificate_credentials_t use = cred;
  if (x509) {
    use = server ? x509_cred : c.x509_trust;
  } else if (!server && test_cred) {
    use = test_cred;
  }
  if (configured != 0 || gnutls_priority_set_direct(c.tls, x509 ? kX509Priority : kPriority, nullptr) < 0 ||
      gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, use) < 0) {
    return false;
  }
  gnutls_session_set_ptr(c.tls, &c.ref);
  if (x509 && server) {
    c.remote_id = RemoteId{};  // clients of a certificate server stay anonymous
  } else {
    gnutls_session_set_verify_function(c.tls, verify_peer);
  }
  if (server && !x509) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  if (!server && x509 && !is_ip_literal(*c.server_name) &&
      gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, c.server_name->data(), c.server_name->size()) < 0) {
    return false;
  }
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
