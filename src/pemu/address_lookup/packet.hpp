// Signed packets on a packet relay server: the HTTP client for it (PUT and GET of <url>/<z32 key>), the publisher
// that keeps the endpoint's own record there (a task that uploads on every change, every republish interval and
// after failures), and the resolver that finds another endpoint's record by id (provenance "packet").
#pragma once

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu_base/ca_tls_config.hpp"
#include "pemu_dns/resolver.hpp"
#include "pemu_dns/signed_packet.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pemu::http {
class Client;
}

namespace pemu::address_lookup {

// The hosted packet relay servers: the hosted DNS origins' hosts, path "/packet". No deployment exists yet:
// reserved names that resolve nowhere.
inline constexpr std::string_view kHostedPacketRelay = "https://dns.pemu.invalid/packet";
inline constexpr std::string_view kStagingPacketRelay = "https://staging-dns.pemu.invalid/packet";
// The largest relay payload: a signed packet without its key.
inline constexpr std::size_t kMaxRelayPayload = pemu_dns::kMaxPacketLen - 32;
// Every request to a packet relay is bounded by this.
inline constexpr base::async::Duration kPacketRequestTimeout = std::chrono::seconds(10);

enum class PacketErrorKind { PublicKey, Verify, InvalidRelayUrl, HttpSend, HttpRequest, HttpPayload, Encoding };
std::string_view describe(PacketErrorKind kind);
struct PacketError : base::Error<PacketErrorKind> {
  using Error::Error;
  using enum PacketErrorKind;
  static PacketError http_request(int status) {
    PacketError e(HttpRequest);
    e.status = status;
    return e;
  }
  int status = 0;  // HttpRequest: the response's status
};

struct PacketRelayOptions {
  // Plain http relay URLs (and proxies) tell every observer which ids are looked up: refused unless set.
  bool allow_plaintext_for_tests = false;
  base::async::Duration request_timeout = kPacketRequestTimeout;
  base::async::Clock* clock = nullptr;  // of the request bound; null: the steady clock; it must outlive the client
};

// The HTTP client of one packet relay server. Copies share its connections.
class PacketRelayClient {
 public:
  // Fails closed: a proxy URL that cannot be used, a relay URL that is not https (without the plaintext opt-in)
  // or cannot take a path segment, or a trust setting the client cannot apply.
  static std::expected<PacketRelayClient, base::AnyError> with_proxy(base::async::RuntimeHandle rt, std::string url,
                                                                     pemu_base::CaTlsConfig trust,
                                                                     pemu_dns::DnsResolver resolver,
                                                                     std::optional<std::string> proxy_url,
                                                                     PacketRelayOptions options = {});

  // PUT of the packet's relay payload; any 2xx is success, the body is not read.
  asio::awaitable<std::expected<void, PacketError>> publish(const pemu_dns::SignedPacket& packet) const;
  // GET of the id's payload (at most kMaxRelayPayload bytes), verified under the id.
  asio::awaitable<std::expected<pemu_dns::SignedPacket, PacketError>> resolve(const pemu_base::PublicKey& id) const;

  const std::string& url() const { return url_; }
  std::string debug() const { return "PacketRelayClient { packet_relay_url: \"" + url_ + "\" }"; }

 private:
  PacketRelayClient(std::shared_ptr<const http::Client> c, std::string url) : http_(std::move(c)), url_(std::move(url)) {}
  std::string url_for(const pemu_base::PublicKey& id) const;
  std::shared_ptr<const http::Client> http_;
  std::string url_;  // no trailing "/"
};

// The state shared by the copies of a publisher.
struct PublisherShared;

// Keeps the endpoint's filtered address record on the packet relay; a service whose publish hands the data to
// its task and which resolves nothing. The task stops when the last copy goes, also in the middle of an upload.
class PacketPublisher final : public AddressLookup {
 public:
  std::string debug() const override;
  void publish(const pemu_base::EndpointData& data) override;
  const pemu_base::PublicKey& endpoint_id() const { return id_; }

 private:
  friend class PacketPublisherBuilder;
  PacketPublisher(pemu_base::PublicKey id, pemu_base::AddrFilter filter, std::shared_ptr<PublisherShared> s)
      : id_(id), filter_(std::move(filter)), s_(std::move(s)) {}
  pemu_base::PublicKey id_;
  pemu_base::AddrFilter filter_;
  std::shared_ptr<PublisherShared> s_;
};

class PacketPublisherBuilder final : public AddressLookupBuilder {
 public:
  explicit PacketPublisherBuilder(std::string packet_relay) : packet_relay_(std::move(packet_relay)) {}
  // The hosted server (its staging one when PEMU_FORCE_STAGING_RELAYS is set and not empty), ttl 30, republished
  // every 300 s, relay addresses only.
  static PacketPublisherBuilder hosted_dns();

  PacketPublisherBuilder ttl(std::uint32_t seconds) &&;
  PacketPublisherBuilder republish_interval(base::async::Duration d) &&;
  PacketPublisherBuilder addr_filter(pemu_base::AddrFilter filter) &&;
  PacketPublisherBuilder dns_resolver(pemu_dns::DnsResolver resolver) &&;
  PacketPublisherBuilder proxy_url(std::string url) &&;
  // Tests: plaintext relays; the clock of the task's timers; the clock of the request bound.
  PacketPublisherBuilder allow_plaintext_for_tests(bool on) &&;
  PacketPublisherBuilder clock(base::async::Clock& clock) &&;
  PacketPublisherBuilder request_clock(base::async::Clock& clock) &&;

  // Starts the publishing task on `rt` (the default resolver when the builder has none).
  std::expected<std::shared_ptr<PacketPublisher>, base::AnyError> build(base::async::RuntimeHandle rt,
                                                                        const pemu_base::SecretKey& key,
                                                                        pemu_base::CaTlsConfig trust) const;

  std::string debug() const override;
  // Resolver, proxy, trust and key from the endpoint; EndpointClosed for a closed endpoint without a resolver of
  // its own, User for a client that cannot be made (an unusable proxy URL, a plain http relay).
  std::expected<std::shared_ptr<AddressLookup>, AddressLookupBuilderError> into_address_lookup(
      const Endpoint& endpoint) override;

  const std::string& packet_relay() const { return packet_relay_; }
  std::uint32_t ttl() const { return ttl_; }
  base::async::Duration republish_interval() const { return republish_; }

 private:
  std::string packet_relay_;
  std::uint32_t ttl_ = 30;
  base::async::Duration republish_ = std::chrono::seconds(300);
  pemu_base::AddrFilter filter_ = pemu_base::AddrFilter::relay_only();
  std::optional<pemu_dns::DnsResolver> resolver_;
  std::optional<std::string> proxy_url_;
  PacketRelayOptions options_;
  base::async::Clock* clock_ = nullptr;
};

// Finds endpoints by id on the packet relay: every resolve gives a source of one item or one error.
class PacketResolver final : public AddressLookup {
 public:
  static constexpr std::string_view kProvenance = "packet";
  explicit PacketResolver(PacketRelayClient client) : client_(std::move(client)) {}
  std::string debug() const override { return "PacketResolver { packet_client: " + client_.debug() + " }"; }
  std::unique_ptr<LookupSource> resolve(const pemu_base::PublicKey& id) override;

 private:
  PacketRelayClient client_;
};

class PacketResolverBuilder final : public AddressLookupBuilder {
 public:
  explicit PacketResolverBuilder(std::string packet_relay) : packet_relay_(std::move(packet_relay)) {}
  static PacketResolverBuilder hosted_dns();
  PacketResolverBuilder dns_resolver(pemu_dns::DnsResolver resolver) &&;
  PacketResolverBuilder proxy_url(std::string url) &&;
  PacketResolverBuilder allow_plaintext_for_tests(bool on) &&;
  // The clock of the request bound (tests).
  PacketResolverBuilder clock(base::async::Clock& clock) &&;

  std::string debug() const override;
  std::expected<std::shared_ptr<AddressLookup>, AddressLookupBuilderError> into_address_lookup(
      const Endpoint& endpoint) override;

  const std::string& packet_relay() const { return packet_relay_; }

 private:
  std::string packet_relay_;
  std::optional<pemu_dns::DnsResolver> resolver_;
  std::optional<std::string> proxy_url_;
  PacketRelayOptions options_;
};

}  // namespace pemu::address_lookup
