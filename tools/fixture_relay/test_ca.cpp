// The test CA on GnuTLS's X.509 calls.
#include "test_ca.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fixture_relay {

namespace {

// Owns one certificate handle. Freeing it in the destructor lets each early error return below
// leave without cleanup. Use it as a local and pass the raw handle on; a copy would free the same
// handle twice.
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  Crt() { gnutls_x509_crt_init(&c); }
  ~Crt() { gnutls_x509_crt_deinit(c); }
};
// The same ownership for a private key handle.
struct Key {
  gnutls_x509_privkey_t k = nullptr;
  Key() { gnutls_x509_privkey_init(&k); }
  ~Key() { gnutls_x509_privkey_deinit(k); }
};

std::string why(const char* what, int rc) { return std::string(what) + ": " + gnutls_strerror(rc); }

// GnuTLS allocates the export buffer, so the bytes are copied out and the buffer is released with
// gnutls_free. The copy goes by length, which keeps the zero bytes that DER may contain.
std::expected<std::string, std::string> export_crt(gnutls_x509_crt_t c, gnutls_x509_crt_fmt_t fmt) {
  gnutls_datum_t d{};
  if (int rc = gnutls_x509_crt_export2(c, fmt, &d); rc < 0) return std::unexpected(why("export certificate", rc));
  std::string out(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return out;
}

std::expected<std::string, std::string> export_key(gnutls_x509_privkey_t k) {
  gnutls_datum_t d{};
  if (int rc = gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &d); rc < 0)
    return std::unexpected(why("export key", rc));
  std::string out(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return out;
}

// A view, not a copy: the result points into `s`, which must outlive it and stay unchanged, so
// never pass a temporary. The const_cast only satisfies the C struct's field type.
gnutls_datum_t datum(const std::string& s) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
}

// Version, a random positive serial, validity, the subject's common name, the key and its key id.
std::expected<void, std::string> common(gnutls_x509_crt_t c, gnutls_x509_privkey_t k, const std::string& cn) {
  int rc = gnutls_x509_crt_set_version(c, 3);
  if (rc < 0) return std::unexpected(why("set version", rc));
  std::array<unsigned char, 16> serial{};
  if (rc = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); rc < 0) return std::unexpected(why("serial", rc));
  // DER integers are signed, so a set top bit would read as negative. The mask leaves a first byte
  // from 0x40 to 0x7f: 0xff becomes 0x7f and 0x00 becomes 0x40, with 126 bits still random.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x3f) | 0x40);  // positive, no leading zero byte
  if (rc = gnutls_x509_crt_set_serial(c, serial.data(), serial.size()); rc < 0) return std::unexpected(why("set serial", rc));
  const std::time_t now = std::time(nullptr);
  // Backdated by an hour, so that a peer whose clock runs slightly behind does not find the
  // certificate not yet valid.
  gnutls_x509_crt_set_activation_time(c, now - 3600);
  // Counts 3650 days without leap days, so the end falls two or three days short of ten calendar
  // years.
  gnutls_x509_crt_set_expiration_time(c, now + 10L * 365 * 24 * 3600);
  if (rc = gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), static_cast<unsigned>(cn.size()));
      rc < 0)
    return std::unexpected(why("set name", rc));
  if (rc = gnutls_x509_crt_set_key(c, k); rc < 0) return std::unexpected(why("set key", rc));
  std::array<unsigned char, 64> id{};
  std::size_t id_len = id.size();
  // Computed from the public key, so the key must be set before this. `id_len` goes in as the
  // buffer's capacity and comes back as the id's real length, 20 bytes for SHA-1.
  if (rc = gnutls_x509_crt_get_key_id(c, GNUTLS_KEYID_USE_SHA1, id.data(), &id_len); rc < 0)
    return std::unexpected(why("key id", rc));
  if (rc = gnutls_x509_crt_set_subject_key_id(c, id.data(), id_len); rc < 0)
    return std::unexpected(why("set key id", rc));
  return {};
}

std::expected<void, std::string> new_key(gnutls_x509_privkey_t k) {
  // The bits argument carries an encoded curve here, not a size, which pins the key to P-256.
  const int rc = gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return std::unexpected(why("generate key", rc));
  return {};
}

// Reads in binary, so the bytes arrive unchanged. An empty file gives an empty string, not an
// error.
std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::expected<void, std::string> write_file(const std::filesystem::path& p, const std::string& text, bool secret) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + p.string());
    out << text;
    if (!out) return std::unexpected("cannot write " + p.string());
  }
  if (secret) ::chmod(p.c_str(), 0600);
  return {};
}

}  // namespace

// Fills in the certificate step by step and signs last, because the signature covers the fields
// set before it; a field changed afterwards would make it invalid.
std::expected<TestCa, std::string> TestCa::create(const std::string& common_name) {
  Key k;
  Crt c;
  if (auto r = new_key(k.k); !r) return std::unexpected(r.error());
  if (auto r = common(c.c, k.k, common_name); !r) return std::unexpected(r.error());
  // 1 marks the certificate as a CA, and -1 leaves the length of the chain below it unlimited.
  int rc = gnutls_x509_crt_set_basic_constraints(c.c, 1, -1);
  if (rc < 0) return std::unexpected(why("basic constraints", rc));
  if (rc = gnutls_x509_crt_set_key_usage(c.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN); rc < 0)
    return std::unexpected(why("key usage", rc));
  // The certificate is passed as both subject and issuer, which makes it self-signed.
  if (rc = gnutls_x509_crt_sign2(c.c, c.c, k.k, GNUTLS_DIG_SHA256, 0); rc < 0) return std::unexpected(why("sign", rc));
  auto pem = export_crt(c.c, GNUTLS_X509_FMT_PEM);
  auto der = export_crt(c.c, GNUTLS_X509_FMT_DER);
  auto key = export_key(k.k);
  if (!pem) return std::unexpected(pem.error());
  if (!der) return std::unexpected(der.error());
  if (!key) return std::unexpected(key.error());
  return TestCa{std::move(*pem), std::move(*key), std::vector<std::uint8_t>(der->begin(), der->end())};
}

// Importing both texts rejects damaged PEM before anything is returned. The texts themselves are
// kept as given; only the DER form is derived.
std::expected<TestCa, std::string> TestCa::from_pem(std::string cert_pem, std::string key_pem) {
  Crt c;
  Key k;
  const auto cd = datum(cert_pem);
  const auto kd = datum(key_pem);
  if (int rc = gnutls_x509_crt_import(c.c, &cd, GNUTLS_X509_FMT_PEM); rc < 0) return std::unexpected(why("CA certificate", rc));
  if (int rc = gnutls_x509_privkey_import(k.k, &kd, GNUTLS_X509_FMT_PEM); rc < 0) return std::unexpected(why("CA key", rc));
  auto der = export_crt(c.c, GNUTLS_X509_FMT_DER);
  if (!der) return std::unexpected(der.error());
  // The strings may be moved only now, since `cd` and `kd` pointed into them during the imports.
  return TestCa{std::move(cert_pem), std::move(key_pem), std::vector<std::uint8_t>(der->begin(), der->end())};
}

// Parses the CA again from its PEM on each call and makes a fresh key for the server, so two calls
// with the same names give different certificates.
std::expected<ServerIdentity, std::string> issue_server_cert(const TestCa& ca, const std::vector<std::string>& names) {
  Crt ca_crt;
  Key ca_key;
  const auto cd = datum(ca.cert_pem);
  const auto kd = datum(ca.key_pem);
  if (int rc = gnutls_x509_crt_import(ca_crt.c, &cd, GNUTLS_X509_FMT_PEM); rc < 0) return std::unexpected(why("CA certificate", rc));
  if (int rc = gnutls_x509_privkey_import(ca_key.k, &kd, GNUTLS_X509_FMT_PEM); rc < 0) return std::unexpected(why("CA key", rc));

  Key k;
  Crt c;
  if (auto r = new_key(k.k); !r) return std::unexpected(r.error());
  // The first name doubles as the common name. An empty list gives "relay" and no subject
  // alternative names.
  if (auto r = common(c.c, k.k, names.empty() ? std::string("relay") : names.front()); !r)
    return std::unexpected(r.error());
  // 0 marks a leaf, which may not issue certificates itself.
  int rc = gnutls_x509_crt_set_basic_constraints(c.c, 0, -1);
  if (rc < 0) return std::unexpected(why("basic constraints", rc));
  if (rc = gnutls_x509_crt_set_key_usage(c.c, GNUTLS_KEY_DIGITAL_SIGNATURE); rc < 0) return std::unexpected(why("key usage", rc));
  if (rc = gnutls_x509_crt_set_key_purpose_oid(c.c, GNUTLS_KP_TLS_WWW_SERVER, 0); rc < 0)
    return std::unexpected(why("key purpose", rc));
  for (const auto& n : names) {
    std::array<unsigned char, 16> ip{};
    std::string literal = n;
    // Strips the brackets of a URL-style IPv6 host: "[::1]" has 5 characters, and substr(1, 3)
    // leaves "::1". A bare "[]" is too short and stays as it is.
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
    if (::inet_pton(AF_INET, literal.c_str(), ip.data()) == 1) {
      rc = gnutls_x509_crt_set_subject_alt_name(c.c, GNUTLS_SAN_IPADDRESS, ip.data(), 4, GNUTLS_FSAN_APPEND);
    } else if (::inet_pton(AF_INET6, literal.c_str(), ip.data()) == 1) {
      rc = gnutls_x509_crt_set_subject_alt_name(c.c, GNUTLS_SAN_IPADDRESS, ip.data(), 16, GNUTLS_FSAN_APPEND);
    } else {
      // Whatever parses as neither address kind is taken as a DNS name, in its original spelling
      // and without further checks.
      rc = gnutls_x509_crt_set_subject_alt_name(c.c, GNUTLS_SAN_DNSNAME, n.data(), static_cast<unsigned>(n.size()),
                                                GNUTLS_FSAN_APPEND);
    }
    if (rc < 0) return std::unexpected(why("subject alternative name", rc));
  }
  std::array<unsigned char, 64> ca_id{};
  std::size_t ca_id_len = ca_id.size();
  unsigned critical = 0;
  // Copies the CA's subject key id into the leaf as its authority key id, which helps a verifier
  // find the issuer. A CA without such an id is accepted, and the leaf then goes without the link.
  if (gnutls_x509_crt_get_subject_key_id(ca_crt.c, ca_id.data(), &ca_id_len, &critical) >= 0)
    gnutls_x509_crt_set_authority_key_id(c.c, ca_id.data(), ca_id_len);
  if (rc = gnutls_x509_crt_sign2(c.c, ca_crt.c, ca_key.k, GNUTLS_DIG_SHA256, 0); rc < 0) return std::unexpected(why("sign", rc));
  auto pem = export_crt(c.c, GNUTLS_X509_FMT_PEM);
  auto key = export_key(k.k);
  if (!pem) return std::unexpected(pem.error());
  if (!key) return std::unexpected(key.error());
  // The order matters: a TLS peer takes the first certificate as the server's own and the
  // following one as its issuer.
  return ServerIdentity{*pem + ca.cert_pem, std::move(*key)};
}

// The CA's name is fixed but its key is new each time, so clients must be given this identity's
// own CA certificate; one from an earlier call will not verify.
std::expected<RelayIdentity, std::string> create_identity(const std::vector<std::string>& names) {
  auto ca = TestCa::create("DoveCask test relay CA");
  if (!ca) return std::unexpected(ca.error());
  auto server = issue_server_cert(*ca, names);
  if (!server) return std::unexpected(server.error());
  return RelayIdentity{std::move(*ca), std::move(*server)};
}

// `names` counts only when an identity is made; a loaded one keeps the names it was issued for. If
// even one file is missing, all four are replaced, the CA included, and clients need the new
// ca.pem.
std::expected<RelayIdentity, std::string> load_or_create_identity(const std::string& dir,
                                                                  const std::vector<std::string>& names) {
  namespace fs = std::filesystem;
  const fs::path d(dir);
  const fs::path ca_pem = d / "ca.pem", ca_key = d / "ca-key.pem", cert = d / "cert.pem", key = d / "key.pem";
  std::error_code ec;
  // With `ec` passed, a failing lookup counts as a missing file instead of throwing.
  if (fs::exists(ca_pem, ec) && fs::exists(ca_key, ec) && fs::exists(cert, ec) && fs::exists(key, ec)) {
    auto a = read_file(ca_pem), b = read_file(ca_key), c = read_file(cert), k = read_file(key);
    // All four reads are checked before any result is dereferenced below.
    for (auto* r : {&a, &b, &c, &k})
      if (!*r) return std::unexpected(r->error());
    auto ca = TestCa::from_pem(std::move(*a), std::move(*b));
    if (!ca) return std::unexpected(ca.error());
    return RelayIdentity{std::move(*ca), ServerIdentity{std::move(*c), std::move(*k)}};
  }
  auto made = create_identity(names);
  if (!made) return std::unexpected(made.error());
  // An existing directory is no error, and success clears whatever `ec` held from the lookups
  // above.
  fs::create_directories(d, ec);
  if (ec) return std::unexpected("cannot create " + dir + ": " + ec.message());
  // The tuples carry pointers to the texts inside `made`, so nothing is copied and `made` can
  // still be returned whole.
  for (auto [p, text, secret] : {std::tuple{ca_pem, &made->ca.cert_pem, false}, std::tuple{ca_key, &made->ca.key_pem, true},
                                 std::tuple{cert, &made->server.cert_pem, false}, std::tuple{key, &made->server.key_pem, true}})
    if (auto w = write_file(p, *text, secret); !w) return std::unexpected(w.error());
  return made;
}

}  // namespace fixture_relay
