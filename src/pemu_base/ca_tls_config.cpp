// The TLS trust setting's constructors and debug form.
#include "pemu_base/ca_tls_config.hpp"

namespace pemu_base {

// The extras are moved in and the verifier stays null, as it belongs to the custom kind alone.
CaTlsConfig CaTlsConfig::system_roots(std::vector<DerCertificate> extra) {
  CaTlsConfig c;
  c.kind = Kind::SystemRoots;
  c.roots = std::move(extra);
  return c;
}

CaTlsConfig CaTlsConfig::only_roots(std::vector<DerCertificate> roots) {
  CaTlsConfig c;
  c.kind = Kind::OnlyRoots;
  c.roots = std::move(roots);
  return c;
}

CaTlsConfig CaTlsConfig::custom_verifier(Verifier verifier) {
  CaTlsConfig c;
  c.kind = Kind::CustomVerifier;
  // Held as a shared pointer to const, so copies of the configuration share one verifier object
  // instead of copying the callable and what it captured.
  c.verifier = std::make_shared<const Verifier>(std::move(verifier));
  return c;
}

std::string CaTlsConfig::debug() const {
  switch (kind) {
    // Counts the certificates as given, including those that may later fail to parse.
    case Kind::SystemRoots: return "SystemRoots(" + std::to_string(roots.size()) + " extra)";
    case Kind::OnlyRoots: return "OnlyRoots(" + std::to_string(roots.size()) + ")";
    case Kind::CustomVerifier: return "CustomVerifier";
  }
  return "CaTlsConfig";
}

}  // namespace pemu_base
