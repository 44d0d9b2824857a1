// The relay map: the relay servers an endpoint may use, each with its connection settings, keyed by URL. Filled
// once when made, read concurrently afterwards; copies are handles on one map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pemu_base/relay_url.hpp"
#include "pemu_relay/auth_token.hpp"

namespace pemu::relay {

// The port of a relay's QUIC address-discovery service when its configuration gives 0.
inline constexpr std::uint16_t kDefaultRelayQuicPort = 7842;

struct RelayQuicConfig {
  std::uint16_t port = 0;  // 0: kDefaultRelayQuicPort
  friend bool operator==(const RelayQuicConfig&, const RelayQuicConfig&) = default;
};

struct RelayConfig {
  pemu_base::RelayUrl url;
  std::optional<RelayQuicConfig> quic;  // present when the relay offers address discovery
  std::optional<AuthToken> auth_token;  // sent as a bearer token when dialling this relay

  // The URL's text.
  std::string to_string() const { return url.to_string(); }
  // "RelayConfig { url: RelayUrl(..), quic: Some(RelayQuicConfig { port: 7842 }), auth_token: <redacted> }"
  std::string debug() const;
  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

class RelayMap {
 public:
  // A map without relays.
  static RelayMap empty() { return RelayMap({}); }
  // One entry per distinct URL; of several configurations with one URL the last one wins.
  explicit RelayMap(std::vector<RelayConfig> configs);

  std::shared_ptr<const RelayConfig> get(const pemu_base::RelayUrl& url) const;
  bool contains(const pemu_base::RelayUrl& url) const;
  std::size_t len() const;
  bool is_empty() const { return len() == 0; }
  // Copies, in the URLs' bytewise order: callers never hold the lock.
  std::vector<pemu_base::RelayUrl> urls() const;
  std::vector<std::shared_ptr<const RelayConfig>> relays() const;

  // "RelayMap { relays: {url: RelayConfig { .. }, ..} }"
  std::string debug() const;

 private:
  // Keys compare by the URL's text, bytewise (RelayUrl's own order).
  using Map = std::map<pemu_base::RelayUrl, std::shared_ptr<const RelayConfig>>;
  struct Shared {
    mutable std::shared_mutex mu;
    Map relays;  // written only while the map is made
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace pemu::relay
