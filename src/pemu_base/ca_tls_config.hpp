// Which certificates a TLS client trusts for relay and HTTPS servers: the system's roots (plus extras), only the
// given roots, or a verifier of its own. A plain value; the TLS code that reads it turns it into its engine's
// credentials.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pemu_base {

using DerCertificate = std::vector<std::uint8_t>;

struct CaTlsConfig {
  enum class Kind {
    // The operating system's trust store plus `roots` (extras that do not parse are skipped).
    SystemRoots,
    // `roots` alone (those that do not parse are skipped); an empty set is refused when the TLS configuration is
    // built.
    OnlyRoots,
    // `verifier` decides.
    CustomVerifier,
  };

  // Decides over the server's chain as sent (DER, the leaf first) and the name the client dialled (a DNS name
  // or an IP literal); a failure's text ends the handshake as its reason. Called on the connecting task, once
  // per handshake; it must be thread-safe when the configuration is shared.
  using Verifier =
      std::function<std::expected<void, std::string>(std::span<const DerCertificate> chain, std::string_view name)>;

  Kind kind = Kind::SystemRoots;
  std::vector<DerCertificate> roots;
  std::shared_ptr<const Verifier> verifier;  // CustomVerifier

  static CaTlsConfig system_roots(std::vector<DerCertificate> extra = {});
  static CaTlsConfig only_roots(std::vector<DerCertificate> roots);
  static CaTlsConfig custom_verifier(Verifier verifier);

  // "SystemRoots(2 extra)", "OnlyRoots(1)", "CustomVerifier".
  std::string debug() const;
};

}  // namespace pemu_base
