// DnsResolver: the endpoint's one DNS resolver. Copies share one state holding the current implementation, which
// reset() replaces atomically, waking running lookups so that they start over on the new one with a full
// deadline. On top of the implementation's A, AAAA and TXT lookups it adds deadlines, a combined IPv4+IPv6
// lookup, a stream of all addresses of a URL's host, and staggered lookups (several attempts at jittered delays,
// the first success wins). Deadlines and delays run on the resolver's clock.
#pragma once

#include "base/async/clock.hpp"
#include "pemu_base/addr.hpp"
#include "pemu_base/endpoint_addr.hpp"
#include "pemu_base/endpoint_data.hpp"
#include "pemu_dns/errors.hpp"
#include "pemu_dns/txt_attrs.hpp"
#include "pemu_dns/txt_record.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace base::url {
class Url;
}

namespace pemu_dns {

using IpAddrs = std::vector<pemu_base::IpAddr>;
using Duration = base::async::Duration;

// The delays of every staggered lookup, after a first attempt without delay.
inline constexpr std::array<std::uint64_t, 6> kStaggerDelaysMs = {200, 300, 600, 1000, 2000, 3000};
// The deadline of each attempt of a staggered lookup.
inline constexpr Duration kLookupTimeout = std::chrono::seconds(3);

// `delay_ms` less a fifth, plus a uniform whole number of milliseconds in [0, 2/5 of it): 200 gives 160..239.
Duration add_jitter(std::uint64_t delay_ms);

// A resolver implementation. Its lookups are self-contained: they keep what they need alive.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::string debug() const = 0;
  virtual asio::awaitable<std::expected<IpAddrs, DnsError>> lookup_ipv4(std::string host) = 0;
  virtual asio::awaitable<std::expected<IpAddrs, DnsError>> lookup_ipv6(std::string host) = 0;
  virtual asio::awaitable<std::expected<std::vector<TxtRecordData>, DnsError>> lookup_txt(std::string host) = 0;
  virtual void clear_cache() = 0;
  // A new, independent implementation with the same settings.
  virtual std::shared_ptr<Resolver> reset() = 0;
};

enum class NameserverProtocol { Udp, Tcp, Tls, Https };
struct NameserverConfig {
  pemu_base::SocketAddr addr;
  NameserverProtocol protocol = NameserverProtocol::Udp;
  std::optional<std::string> server_name;
};

enum class FallbackMode { Eager, IfSystemEmpty, Deferred };

// The addresses of a combined lookup: IPv4 first, then IPv6.
struct LookupIter {
  IpAddrs v4;
  IpAddrs v6;
  IpAddrs all() const;
};

// The stream of resolve_host_all: addresses as either family answers, then at most one error, then the end.
class HostAddrStream {
 public:
  HostAddrStream(HostAddrStream&&) noexcept;
  HostAddrStream& operator=(HostAddrStream&&) noexcept;
  ~HostAddrStream();
  // nullopt once it has ended.
  asio::awaitable<std::optional<std::expected<pemu_base::IpAddr, DnsError>>> next();

  struct State;

 private:
  friend class DnsResolver;
  explicit HostAddrStream(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class DnsResolver;

class DnsResolverBuilder {
 public:
  // Explicit name servers, asked before any fallback.
  DnsResolverBuilder& nameservers(std::vector<NameserverConfig> servers);
  // Used only when set: there is no built-in fallback list.
  DnsResolverBuilder& fallback_nameservers(std::vector<NameserverConfig> servers);
  // The system's resolv.conf (servers, search domains, options) and, for A and AAAA, its hosts file.
  DnsResolverBuilder& use_system_config(bool on);
  // nullopt: fallback servers are dropped.
  DnsResolverBuilder& fallback_mode(std::optional<FallbackMode> mode);
  // The clock of deadlines and stagger delays; it must outlive the resolver.
  DnsResolverBuilder& clock(base::async::Clock& clock);
  // Sends nothing and does not fail; a configuration the library cannot serve fails each lookup instead.
  DnsResolver build() const;

  struct Settings {
    std::vector<NameserverConfig> nameservers;
    std::vector<NameserverConfig> fallback_nameservers;
    bool use_system_config = true;
    std::optional<FallbackMode> fallback_mode = FallbackMode::Deferred;
  };

 private:
  Settings s_;
  base::async::Clock* clock_ = nullptr;
};

class DnsResolver {
 public:
  static DnsResolverBuilder builder() { return {}; }
  // The system configuration, no fallback servers.
  static DnsResolver default_resolver();
  // Any implementation (tests).
  static DnsResolver with_resolver(std::shared_ptr<Resolver> impl, base::async::Clock& clock);

  asio::awaitable<std::expected<IpAddrs, DnsError>> lookup_ipv4(std::string host, Duration timeout) const;
  asio::awaitable<std::expected<IpAddrs, DnsError>> lookup_ipv6(std::string host, Duration timeout) const;
  asio::awaitable<std::expected<std::vector<TxtRecordData>, DnsError>> lookup_txt(std::string host,
                                                                                 Duration timeout) const;
  // Both families at once; one failing family is dropped, both failing is ResolveBoth.
  asio::awaitable<std::expected<LookupIter, DnsError>> lookup_ipv4_ipv6(std::string host, Duration timeout) const;
  // TXT records of "_pemu.<z32 id>.<origin>" (3-second deadline) read as an endpoint record.
  asio::awaitable<std::expected<pemu_base::EndpointInfo, LookupError>> lookup_endpoint_by_id(
      const pemu_base::PublicKey& id, std::string origin) const;

  asio::awaitable<std::expected<IpAddrs, StaggeredError<DnsError>>> lookup_ipv4_staggered(
      std::string host, Duration timeout, std::span<const std::uint64_t> delays_ms) const;
  asio::awaitable<std::expected<IpAddrs, StaggeredError<DnsError>>> lookup_ipv6_staggered(
      std::string host, Duration timeout, std::span<const std::uint64_t> delays_ms) const;
  asio::awaitable<std::expected<LookupIter, StaggeredError<DnsError>>> lookup_ipv4_ipv6_staggered(
      std::string host, Duration timeout, std::span<const std::uint64_t> delays_ms) const;
  asio::awaitable<std::expected<pemu_base::EndpointInfo, StaggeredError<LookupError>>>
  lookup_endpoint_by_id_staggered(const pemu_base::PublicKey& id, std::string origin,
                                  std::span<const std::uint64_t> delays_ms) const;

  // At once; nothing runs until the stream is first asked. IP literals give themselves without a query.
  HostAddrStream resolve_host_all(const base::url::Url& url, Duration timeout) const;

  // Replaces the implementation by a fresh one and wakes the lookups waiting now; of two racing resets only
  // one takes effect.
  void reset() const;
  void clear_cache() const;
  // Resets that took effect (each raised one wake-up).
  std::uint64_t resets() const;

  // "DnsResolver { inner: <implementation> }"
  std::string debug() const;
  bool same_resolver(const DnsResolver& o) const { return inner_ == o.inner_; }

  struct Inner;

 private:
  explicit DnsResolver(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The name an endpoint's DNS records live under: "_pemu.<z32 id>.<origin>".
std::string endpoint_record_name(const pemu_base::PublicKey& id, std::string_view origin);

}  // namespace pemu_dns
