// The packet relay client, the publisher with its task, and the resolver.
#include "pemu/address_lookup/packet.hpp"

#include "base/async/task.hpp"
#include "base/async/timeout.hpp"
#include "base/async/watch.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "pemu/endpoint/endpoint.hpp"
#include "pemu/http/client.hpp"
#include "pemu_dns/txt_attrs.hpp"

#include <algorithm>
#include <cstdlib>

namespace pemu::address_lookup {

// Writes and reads signed address records on a packet relay, both through PacketRelayClient. On
// the write side PacketPublisher::publish puts filtered data into a watch channel and returns; the
// run_publisher task takes the newest value, signs it, uploads it and decides when to upload
// again. On the read side PacketResolver hands out a PacketSource, whose next() fetches, verifies
// and decodes one record. The builders gather the settings for both, and each client they make has
// passed the URL checks in with_proxy.
std::string_view describe(PacketErrorKind kind) {
  switch (kind) {
    case PacketErrorKind::PublicKey: return "Invalid public key";
    case PacketErrorKind::Verify: return "Packet failed to verify";
    case PacketErrorKind::InvalidRelayUrl: return "Invalid relay URL";
    case PacketErrorKind::HttpSend: return "Error sending http request";
    case PacketErrorKind::HttpRequest: return "Error resolving http request";
    case PacketErrorKind::HttpPayload: return "Http payload error";
    case PacketErrorKind::Encoding: return "EncodingError";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn
  // about a kind added without a text.
  return "EncodingError";
}

namespace {

const auto& packet_log() {
  static const auto log = base::log::logger("pemu::address_lookup::packet");
  return log;
}

// Any non-empty value counts, so "0" selects staging as well. hosted_dns() reads the variable, so
// a later change does not affect an existing builder.
bool use_staging() {
  const char* v = std::getenv("PEMU_FORCE_STAGING_RELAYS");
  return v != nullptr && *v != '\0';
}

// 300000 ms gives "300s" and 1500 ms gives "1500ms". Fractions of a millisecond are cut off, so
// 500 µs prints as "0s".
std::string fmt_duration(base::async::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

// Checks the relay URL before a client is made. The URL kept for requests is rebuilt from scheme,
// host, port and path alone, so a query or fragment in the given one is not carried over.
std::expected<PacketRelayClient, base::AnyError> PacketRelayClient::with_proxy(
    base::async::RuntimeHandle rt, std::string url, pemu_base::CaTlsConfig trust, pemu_dns::DnsResolver resolver,
    std::optional<std::string> proxy_url, PacketRelayOptions options) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed) return std::unexpected(base::AnyError(PacketError(PacketError::InvalidRelayUrl, base::AnyError(parsed.error()))));
  const bool https = parsed->scheme() == "https";
  const bool http = parsed->scheme() == "http";
  // Plain http passes only with the test option; schemes other than these two are refused with or
  // without it.
  if (!https && !(http && options.allow_plaintext_for_tests))
    return std::unexpected(base::AnyError(
        PacketError(PacketError::InvalidRelayUrl, base::AnyError("packet relays are reached over https only"))));
  if (parsed->has_opaque_path() || !parsed->host())
    return std::unexpected(base::AnyError(PacketError(PacketError::InvalidRelayUrl)));
  http::ClientConfig cfg;
  cfg.trust = std::move(trust);
  cfg.dns = std::make_shared<const pemu_dns::DnsResolver>(std::move(resolver));
  cfg.proxy_url = std::move(proxy_url);
  cfg.request_timeout = options.request_timeout;
  cfg.clock = options.clock;
  auto client = http::Client::make(rt.executor(), std::move(cfg));
  if (!client) return std::unexpected(base::AnyError(client.error()));
  std::string base = parsed->scheme() + "://" + parsed->host()->serialize();
  if (parsed->port()) base += ":" + std::to_string(*parsed->port());
  // Trailing slashes go because url_for adds its own: "/packet/" becomes "/packet". A bare "/"
  // becomes empty, and the key then follows the host directly.
  std::string path = parsed->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return PacketRelayClient(std::make_shared<const http::Client>(std::move(*client)), base + path);
}

std::string PacketRelayClient::url_for(const pemu_base::PublicKey& id) const { return url_ + "/" + id.to_z32(); }

asio::awaitable<std::expected<void, PacketError>> PacketRelayClient::publish(const pemu_dns::SignedPacket& packet) const {
  http::Request req;
  req.method = "PUT";
  req.url = url_for(packet.public_key());
  const auto payload = packet.to_relay_payload();
  req.body.assign(payload.begin(), payload.end());
  req.body_limit = http::BodyLimit{0, http::BodyLimit::Over::Stop};
  // The coroutine's own reference keeps the http client alive while the request is under way, even
  // if the PacketRelayClient goes away.
  auto http = http_;
  auto sending = http->send(std::move(req));
  auto r = co_await std::move(sending);
  if (!r) co_return std::unexpected(PacketError(PacketError::HttpSend, base::AnyError(r.error())));
  if (r->status < 200 || r->status > 299) co_return std::unexpected(PacketError::http_request(r->status));
  co_return std::expected<void, PacketError>{};
}

asio::awaitable<std::expected<pemu_dns::SignedPacket, PacketError>> PacketRelayClient::resolve(
    const pemu_base::PublicKey& id) const {
  http::Request req;
  req.url = url_for(id);
  req.body_limit = http::BodyLimit{kMaxRelayPayload, http::BodyLimit::Over::Fail};
  // Copied because id is the caller's reference and the key is needed again after the request,
  // when that object may be gone.
  const pemu_base::PublicKey key = id;
  auto http = http_;
  auto sending = http->send(std::move(req));
  auto r = co_await std::move(sending);
  if (!r) {
    // A failure in the body, an oversized one included, becomes HttpPayload; every other client
    // error becomes HttpSend.
    const auto kind = r.error().kind();
    if (kind == http::HttpError::Body || kind == http::HttpError::BodyTooLarge)
      co_return std::unexpected(PacketError(PacketError::HttpPayload, base::AnyError(r.error())));
    co_return std::unexpected(PacketError(PacketError::HttpSend, base::AnyError(r.error())));
  }
  if (r->status < 200 || r->status > 299) co_return std::unexpected(PacketError::http_request(r->status));
  // The payload does not contain the public key, so the requested one is supplied; a record signed
  // by another key ends as Verify.
  auto packet = pemu_dns::SignedPacket::from_relay_payload(key, r->body);
  if (!packet) co_return std::unexpected(PacketError(PacketError::Verify, base::AnyError(packet.error())));
  co_return std::move(*packet);
}

// ---- the publisher ----

struct PublisherShared {
  // The task gets only the receiving end. Members are destroyed in reverse order, so the task is
  // aborted before the sender goes.
  base::async::WatchSender<std::optional<pemu_base::EndpointInfo>> tx;
  std::optional<base::async::AbortOnDropHandle<void>> task;  // stops the task with the last copy
  std::string url;
};

namespace {

// What the task owns, moved into its coroutine. It must not hold PublisherShared: the task would
// then keep alive the handle whose destruction stops it.
struct PublisherService {
  PacketRelayClient client;
  base::async::WatchReceiver<std::optional<pemu_base::EndpointInfo>> rx;
  pemu_base::SecretKey key;
  std::uint32_t ttl;
  base::async::Duration republish;
  // Not owned; it must outlive the task.
  base::async::Clock* clock;
};

// Signs the info anew for each upload, repeats of an unchanged value included. An encoding failure
// is returned like a failed request, so run_publisher retries it on the same schedule. Both
// references point into run_publisher's frame, which stays suspended until this ends.
asio::awaitable<std::expected<void, PacketError>> publish_current(const PublisherService& s,
                                                                  const pemu_base::EndpointInfo& info) {
  packet_log()->debug("Publishing endpoint info to the packet relay data={} packet_relay={}", info.debug(),
                  s.client.url());
  auto packet = pemu_dns::to_signed_packet(info, s.key, s.ttl);
  if (!packet) co_return std::unexpected(PacketError(PacketError::Encoding, base::AnyError(packet.error())));
  auto uploading = s.client.publish(*packet);
  auto r = co_await std::move(uploading);
  if (!r) co_return r;
  packet_log()->trace("Published endpoint info to the packet relay data={} packet_relay={}", info.debug(),
                  s.client.url());
  co_return r;
}

// Uploads the current value on every change, `republish` after each success and after each failure once the
// retry delay (one more second per failure in a row, at most `republish`) has passed.
asio::awaitable<void> run_publisher(PublisherService s) {
  // Far enough ahead never to fire, near enough to stay clear of overflow.
  const auto never = std::chrono::hours(24 * 365 * 100);
  // Only a success resets this, not a new value: after three failures a changed info is tried at
  // once, and if that fails too the next delay is 4 s.
  std::uint64_t failed_attempts = 0;
  // Until the first value arrives there is nothing to repeat, so the wait below is left to end
  // through a change.
  base::async::TimePoint next_at = s.clock->now() + never;
  for (;;) {
    if (!s.rx.has_changed().has_value()) co_return;  // the publisher is gone
    // Copies the value, so the channel is not borrowed during the upload, and marks it as seen. A
    // value stored while the upload runs still counts as new and ends the wait below at once; of
    // several, only the last is uploaded.
    std::optional<pemu_base::EndpointInfo> current = *s.rx.borrow_and_update();
    if (current) {
      auto uploading = publish_current(s, *current);
      auto r = co_await std::move(uploading);
      if (r) {
        failed_attempts = 0;
        // Counted from the end of the upload: one that takes 5 s with a 300 s interval repeats
        // about 305 s after it began.
        next_at = s.clock->now() + s.republish;
      } else {
        ++failed_attempts;
        // Failures 1, 2 and 3 wait 1, 2 and 3 s. The default interval caps the delay at 300 s; an
        // interval of 2 s caps it from the second failure on.
        const base::async::Duration delay =
            std::min<base::async::Duration>(std::chrono::seconds(failed_attempts), s.republish);
        next_at = s.clock->now() + delay;
        packet_log()->warn("Failed to publish to the packet relay err={} url={} retry_after={} failed_attempts={}",
                       r.error().to_string(), s.client.url(), fmt_duration(delay), failed_attempts);
      }
    }
    // An empty w means next_at has passed; a w holding an error means the sender is gone. A change
    // also cuts a retry delay short.
    auto waiting = base::async::timeout_at(*s.clock, next_at, s.rx.changed());
    auto w = co_await std::move(waiting);
    if (!w) {
      packet_log()->debug("Publish endpoint info to the packet relay (interval elapsed)");
      continue;
    }
    if (!w->has_value()) co_return;  // the publisher is gone
    packet_log()->debug("Publish endpoint info to the packet relay (info changed)");
  }
}

}  // namespace

std::string PacketPublisher::debug() const {
  return "PacketPublisher { endpoint_id: " + id_.to_string() + ", packet_relay: \"" + s_->url + "\" }";
}

// Only stores the value for the task; upload errors go to the log, not to the caller. The filter
// runs before the comparison, so a change that touches only addresses it drops causes no upload.
void PacketPublisher::publish(const pemu_base::EndpointData& data) {
  pemu_base::EndpointInfo info{id_, data.apply_filter(filter_).get()};
  s_->tx.send_if_modified([&](std::optional<pemu_base::EndpointInfo>& v) {
    // Returning false leaves the task asleep, so publishing equal data again does not cut a retry
    // delay short.
    if (v && *v == info) return false;
    v = std::move(info);
    return true;
  });
}

PacketPublisherBuilder PacketPublisherBuilder::hosted_dns() {
  return PacketPublisherBuilder(std::string(use_staging() ? kStagingPacketRelay : kHostedPacketRelay));
}

// The setters need an rvalue and return the builder by value: they chain from a temporary, while a
// named builder goes through std::move and the result must be kept.
PacketPublisherBuilder PacketPublisherBuilder::ttl(std::uint32_t seconds) && {
  ttl_ = seconds;
  return std::move(*this);
}
// Also the upper bound of the retry delay in run_publisher.
PacketPublisherBuilder PacketPublisherBuilder::republish_interval(base::async::Duration d) && {
  republish_ = d;
  return std::move(*this);
}
PacketPublisherBuilder PacketPublisherBuilder::addr_filter(pemu_base::AddrFilter filter) && {
  filter_ = std::move(filter);
  return std::move(*this);
}
PacketPublisherBuilder PacketPublisherBuilder::dns_resolver(pemu_dns::DnsResolver resolver) && {
  resolver_ = std::move(resolver);
  return std::move(*this);
}
PacketPublisherBuilder PacketPublisherBuilder::proxy_url(std::string url) && {
  proxy_url_ = std::move(url);
  return std::move(*this);
}
PacketPublisherBuilder PacketPublisherBuilder::allow_plaintext_for_tests(bool on) && {
  options_.allow_plaintext_for_tests = on;
  return std::move(*this);
}
// Drives the republish and retry timers; request_clock drives the timeout of a single request.
// Only the pointer is stored.
PacketPublisherBuilder PacketPublisherBuilder::clock(base::async::Clock& clock) && {
  clock_ = &clock;
  return std::move(*this);
}
PacketPublisherBuilder PacketPublisherBuilder::request_clock(base::async::Clock& clock) && {
  options_.clock = &clock;
  return std::move(*this);
}

std::string PacketPublisherBuilder::debug() const {
  return "PacketPublisherBuilder { packet_relay: \"" + packet_relay_ + "\", ttl: " + std::to_string(ttl_) +
         ", republish_interval: " + fmt_duration(republish_) + ", filter: .., dns_resolver: " +
         (resolver_ ? "Some(..)" : "None") + ", proxy_url: " + (proxy_url_ ? "Some(..)" : "None") + " }";
}

// Leaves the builder unchanged, so it can build several publishers, each with its own client,
// channel and task. The task starts with an empty channel and uploads nothing before the first
// publish(). If the client cannot be made, no task starts.
std::expected<std::shared_ptr<PacketPublisher>, base::AnyError> PacketPublisherBuilder::build(
    base::async::RuntimeHandle rt, const pemu_base::SecretKey& key, pemu_base::CaTlsConfig trust) const {
  PacketRelayOptions opts = options_;
  base::async::Clock* task_clock = clock_ ? clock_ : &base::async::steady_clock();
  auto client = PacketRelayClient::with_proxy(rt, packet_relay_, std::move(trust),
                                              resolver_ ? *resolver_ : pemu_dns::DnsResolver::default_resolver(),
                                              proxy_url_, opts);
  if (!client) return std::unexpected(client.error());
  packet_log()->debug("creating packet publisher that publishes to {}", client->url());
  auto [tx, rx] = base::async::watch<std::optional<pemu_base::EndpointInfo>>(std::nullopt);
  auto shared = std::make_shared<PublisherShared>();
  // Has to come before the client is moved into the service on the next line.
  shared->url = client->url();
  PublisherService service{std::move(*client), std::move(rx), key, ttl_, republish_, task_clock};
  shared->tx = std::move(tx);
  shared->task.emplace(rt.spawn(run_publisher(std::move(service))).abort_on_drop());
  // The constructor is private, so make_shared cannot call it; this friend class can.
  return std::shared_ptr<PacketPublisher>(new PacketPublisher(key.public_key(), filter_, std::move(shared)));
}

std::expected<std::shared_ptr<AddressLookup>, AddressLookupBuilderError> PacketPublisherBuilder::into_address_lookup(
    const Endpoint& endpoint) {
  // A closed endpoint is refused only when its DNS resolver would be needed.
  if (endpoint.is_closed() && !resolver_)
    return std::unexpected(
        AddressLookupBuilderError::endpoint_closed(base::AnyError(EndpointError(EndpointError::Closed))));
  // The endpoint's settings go into a copy, so the builder can serve another endpoint. The
  // endpoint's proxy setting applies even when it is empty, while a resolver set on the builder is
  // kept.
  PacketPublisherBuilder b = *this;
  if (!b.resolver_) b.resolver_ = endpoint.dns_resolver();
  b.proxy_url_ = endpoint.proxy_url();
  auto p = b.build(endpoint.runtime(), endpoint.secret_key(), endpoint.ca_tls_config());
  if (!p) return std::unexpected(AddressLookupBuilderError::user(PacketResolver::kProvenance, p.error()));
  return std::shared_ptr<AddressLookup>(std::move(*p));
}

// ---- the resolver ----

namespace {

// Sends nothing until next() is called, and at most one request in all. The id is held by value
// because the reference given to PacketResolver::resolve need not last that long.
class PacketSource final : public LookupSource {
 public:
  PacketSource(PacketRelayClient c, pemu_base::PublicKey id) : client_(std::move(c)), id_(id) {}
  asio::awaitable<std::optional<std::expected<Item, Error>>> next() override {
    if (done_) co_return std::nullopt;
    // Set before the request, so a failed lookup ends the source too: the caller gets the error
    // once, then nullopt.
    done_ = true;
    auto resolving = client_.resolve(id_);
    auto r = co_await std::move(resolving);
    if (!r) co_return std::unexpected(Error(PacketResolver::kProvenance, base::AnyError(r.error())));
    // A valid signature does not vouch for the contents, so decoding can still fail.
    auto info = pemu_dns::endpoint_info_from_signed_packet(*r);
    if (!info) co_return std::unexpected(Error(PacketResolver::kProvenance, base::AnyError(info.error())));
    co_return std::expected<Item, Error>(Item{std::move(*info), PacketResolver::kProvenance, std::nullopt});
  }

 private:
  PacketRelayClient client_;
  pemu_base::PublicKey id_;
  bool done_ = false;
};

}  // namespace

// Never null, unlike MemoryLookup::resolve: an id without a record shows only as an error from
// next().
std::unique_ptr<LookupSource> PacketResolver::resolve(const pemu_base::PublicKey& id) {
  return std::make_unique<PacketSource>(client_, id);
}

PacketResolverBuilder PacketResolverBuilder::hosted_dns() {
  return PacketResolverBuilder(std::string(use_staging() ? kStagingPacketRelay : kHostedPacketRelay));
}
PacketResolverBuilder PacketResolverBuilder::dns_resolver(pemu_dns::DnsResolver resolver) && {
  resolver_ = std::move(resolver);
  return std::move(*this);
}
PacketResolverBuilder PacketResolverBuilder::proxy_url(std::string url) && {
  proxy_url_ = std::move(url);
  return std::move(*this);
}
PacketResolverBuilder PacketResolverBuilder::allow_plaintext_for_tests(bool on) && {
  options_.allow_plaintext_for_tests = on;
  return std::move(*this);
}
// Sets the clock of the request timeout, unlike clock() on the publisher's builder, which sets the
// task's timers.
PacketResolverBuilder PacketResolverBuilder::clock(base::async::Clock& clock) && {
  options_.clock = &clock;
  return std::move(*this);
}

std::string PacketResolverBuilder::debug() const {
  return "PacketResolverBuilder { packet_relay: \"" + packet_relay_ + "\", dns_resolver: " +
         (resolver_ ? "Some(..)" : "None") + ", proxy_url: " + (proxy_url_ ? "Some(..)" : "None") + " }";
}

std::expected<std::shared_ptr<AddressLookup>, AddressLookupBuilderError> PacketResolverBuilder::into_address_lookup(
    const Endpoint& endpoint) {
  if (endpoint.is_closed() && !resolver_)
    return std::unexpected(
        AddressLookupBuilderError::endpoint_closed(base::AnyError(EndpointError(EndpointError::Closed))));
  // Builds the client without contacting the relay for a record; the first lookup does that.
  auto client = PacketRelayClient::with_proxy(endpoint.runtime(), packet_relay_, endpoint.ca_tls_config(),
                                              resolver_ ? *resolver_ : endpoint.dns_resolver(), endpoint.proxy_url(),
                                              options_);
  if (!client) return std::unexpected(AddressLookupBuilderError::user(PacketResolver::kProvenance, client.error()));
  return std::shared_ptr<AddressLookup>(std::make_shared<PacketResolver>(std::move(*client)));
}

}  // namespace pemu::address_lookup
