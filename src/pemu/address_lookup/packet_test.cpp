// The packet relay client, publisher and resolver against the test packet relay (TLS from the test CA), with the
// publisher's timers on a manual clock.
#include "pemu/address_lookup/packet.hpp"

#include "pemu/address_lookup/memory_lookup.hpp"

#include "base/async/clock.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "fixture_packet_relay.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/log_capture.hpp"
#include "pemu/testing/static_dns.hpp"
#include "pemu_dns/txt_attrs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <cstdlib>

namespace pemu::address_lookup {
namespace {

// Exercises upload, lookup and republishing of signed endpoint records over HTTPS against a relay
// started inside the test process. The fixture gives that relay a certificate for packet.test,
// resolves the name to loopback through a static table and trusts the fixture's own CA. A test
// scripts how the relay answers, drives the coroutines with block_on, then checks what came back,
// what the relay stored or counted, or what was logged. Timed tests share one ManualClock: they
// wait until the code under test sleeps on it and then advance it, because a sleep begun after the
// advance would count from the later time and never end.
pemu_base::SecretKey pk_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return pemu_base::SecretKey::from_bytes(b);
}

// Builds data with one relay URL and one direct address, 192.0.2.ip_last:4433. Changing ip_last
// alone alters the direct address and leaves the relay part equal, which is how the publisher test
// tells a filtered-out change from a real one.
pemu_base::EndpointData pk_data(const std::string& relay, std::uint8_t ip_last) {
  return pemu_base::EndpointData(std::vector<pemu_base::TransportAddr>{
      *pemu_base::RelayUrl::parse(relay), pemu_base::SocketAddr::v4_of({192, 0, 2, ip_last}, 4433)});
}

// The info a stored payload carries, or nullopt.
std::optional<pemu_base::EndpointInfo> pk_stored(const fixture_packet_relay::Server& s, const pemu_base::PublicKey& id) {
  // Absence, a payload that does not verify for this id and a record that does not parse all end
  // as nullopt, so a test that expects a value fails on any of the three.
  auto payload = s.payload(id.to_z32());
  if (!payload) return std::nullopt;
  auto packet = pemu_dns::SignedPacket::from_relay_payload(id, *payload);
  if (!packet) return std::nullopt;
  auto info = pemu_dns::endpoint_info_from_signed_packet(*packet);
  if (!info) return std::nullopt;
  return *info;
}

// Both parameters are taken by value because the coroutine may run after the caller's temporaries
// are gone. The stream stays in a local until the awaited step has finished; of its results, just
// the first is returned.
asio::awaitable<std::optional<std::expected<Item, Error>>> pk_resolve_once(PacketResolver r, pemu_base::PublicKey id) {
  auto src = r.resolve(id);
  auto asking = src->next();
  co_return co_await std::move(asking);
}

// Runs the relay and the code under test with matching names and trust. The order in SetUp
// matters: the identity comes first because the server is started with it, and the DNS entry must
// exist before a client connects.
struct PacketRelayTest : test_support::EndpointFixture {
  void SetUp() override {
    auto id = fixture_relay::create_identity({"packet.test"});
    ASSERT_TRUE(id.has_value()) << id.error();
    identity = *id;
    auto s = fixture_packet_relay::Server::start(fixture_packet_relay::Options{.tls = identity});
    ASSERT_TRUE(s.has_value()) << s.error();
    relay = std::move(*s);
    // The certificate names packet.test, so clients must connect by that name; this entry sends
    // the name to loopback.
    table->names["packet.test"] = {pemu::testing::loopback_v4()};
  }
  // The publishers' tasks wait on `clock`: stop them before it goes.
  void TearDown() override { rt->shutdown(); }
  std::string url() const { return relay->url("packet.test"); }
  pemu_base::CaTlsConfig trust() const { return pemu_base::CaTlsConfig::only_roots({identity.ca.cert_der}); }
  pemu_dns::DnsResolver dns() const { return pemu::testing::static_dns(table); }
  // Goes through with_proxy with no proxy, so the resolver and the trusted roots are passed in
  // explicitly. Options left at their default do not use the manual clock; timeout tests pass it
  // themselves.
  PacketRelayClient client(PacketRelayOptions o = {}) const {
    auto c = PacketRelayClient::with_proxy(rt->handle(), url(), trust(), dns(), std::nullopt, o);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // Puts the publisher's timers on the manual clock, so republish and retry delays pass when a
  // test advances it and not with real time.
  std::shared_ptr<PacketPublisher> publisher(PacketPublisherBuilder b, const pemu_base::SecretKey& key) {
    auto p = std::move(b).dns_resolver(dns()).clock(clock).build(rt->handle(), key, trust());
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  // Waits until the publishing task sleeps on the manual clock.
  void settled() { clock.wait_for_sleepers(1); }

  fixture_relay::RelayIdentity identity;
  std::unique_ptr<fixture_packet_relay::Server> relay;
  std::shared_ptr<pemu::testing::StaticDnsTable> table = std::make_shared<pemu::testing::StaticDnsTable>();
  base::async::ManualClock clock;
};

// Goes round once: sign, upload, read the relay's store, then look the id up through the resolver.
TEST_F(PacketRelayTest, AnUploadedPacketIsFoundByItsId) {
  const auto key = pk_key(1);
  const pemu_base::EndpointInfo info{key.public_key(), pk_data("https://relay.test/", 1)};
  auto packet = pemu_dns::to_signed_packet(info, key, 30);
  ASSERT_TRUE(packet.has_value());
  auto c = client();
  auto put = rt->block_on(c.publish(*packet));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  // The whole info matches, direct address included: publishing through the client uploads the
  // packet as signed, without the relay-only filter seen in the publisher tests.
  EXPECT_EQ(pk_stored(*relay, key.public_key()), std::optional(info));

  PacketResolver resolver(c);
  auto src = resolver.resolve(key.public_key());
  auto v = rt->block_on(src->next());
  ASSERT_TRUE(v.has_value() && v->has_value());
  EXPECT_EQ((*v)->endpoint_info, info);
  EXPECT_EQ((*v)->provenance, "packet");
  // The resolver gives no time for the record, so callers must cope with an absent last_updated.
  EXPECT_FALSE((*v)->last_updated.has_value());
  // One lookup yields one result; the next call returns nullopt, which marks the end of the
  // stream.
  EXPECT_FALSE(rt->block_on(src->next()).has_value());
}

// Each case replaces the relay's script and starts a new lookup, so no case depends on the one
// before it.
TEST_F(PacketRelayTest, ResolverFailuresComeAsOneErrorWithProvenancePacket) {
  const auto key = pk_key(2);
  const auto other = pk_key(3);
  // This packet is properly signed, but by key 3, while the lookups ask for key 2. The mismatch of
  // keys is the one reason it is refused.
  auto wrong = pemu_dns::to_signed_packet(pemu_base::EndpointInfo{other.public_key(), pk_data("https://r.test/", 2)},
                                          other, 30);
  ASSERT_TRUE(wrong.has_value());
  const auto wrong_payload = wrong->to_relay_payload();
  struct Case {
    const char* name;
    fixture_packet_relay::Script script;
    std::string cause;  // the packet error's one-line form
  };
  // The first case needs no script because nothing was uploaded for key 2. It shares its message
  // with the 500 answer, so callers cannot tell the two apart by this text. The oversized case is
  // one above kMaxRelayPayload, the smallest size past the limit.
  const std::vector<Case> cases = {
      {"not found", {}, "Error resolving http request"},
      {"another key", {.get_body = std::vector<std::uint8_t>(wrong_payload.begin(), wrong_payload.end())},
       "Packet failed to verify"},
      {"oversized", {.oversized = kMaxRelayPayload + 1}, "Http payload error: response body too large"},
      {"server error", {.get_status = 500}, "Error resolving http request"},
  };
  PacketResolver resolver(client());
  for (const auto& c : cases) {
    relay->set_script(c.script);
    // The temporary stream lives to the end of the full expression, so it outlasts the block_on
    // that awaits its result.
    auto v = rt->block_on(resolver.resolve(key.public_key())->next());
    ASSERT_TRUE(v.has_value()) << c.name;
    ASSERT_FALSE(v->has_value()) << c.name;
    const Error& e = v->error();
    EXPECT_EQ(e.provenance(), "packet") << c.name;
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_TRUE(e.cause()->to_string().starts_with(c.cause)) << c.name << ": " << e.cause()->to_string();
  }
  // A packet signed by another key is a verification failure, not a parse failure.
  relay->set_script(cases[1].script);
  auto v = rt->block_on(resolver.resolve(key.public_key())->next());
  // Looks at the typed cause, since a text comparison alone would not show that callers can
  // recover the PacketError from the general error.
  const auto* pe = v->error().cause()->as<PacketError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(*pe, PacketError::Verify);
}

TEST_F(PacketRelayTest, ABodyThatArrivesInPartsStillResolves) {
  const auto key = pk_key(13);
  const pemu_base::EndpointInfo info{key.public_key(), pk_data("https://relay.test/", 3)};
  auto packet = pemu_dns::to_signed_packet(info, key, 30);
  ASSERT_TRUE(packet.has_value());
  auto c = client();
  ASSERT_TRUE(rt->block_on(c.publish(*packet)).has_value());
  // Set after the upload, so the pause affects the download under test.
  relay->set_script({.body_pause = std::chrono::milliseconds(50)});
  auto got = rt->block_on(c.resolve(key.public_key()));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // Compares the signed packets and not just the parsed info, so a body put together wrongly from
  // its parts would show.
  EXPECT_EQ(*got, *packet);
}

// The request limit runs on the manual clock, so the test takes no real waiting time.
TEST_F(PacketRelayTest, AHungRelayEndsTheLookupWhenTheRequestBoundPasses) {
  relay->set_script({.hang = true});
  PacketResolver resolver(client(PacketRelayOptions{.clock = &clock}));
  // Spawned instead of run with block_on, because this thread must stay free to advance the clock
  // while the lookup hangs.
  auto pending = rt->spawn(pk_resolve_once(resolver, pk_key(4).public_key()));
  // Both waits are needed before the advance: the first proves the request reached the relay, the
  // second that its timeout is already counting.
  relay->wait_for_hung(1);
  clock.wait_for_sleepers(1);
  clock.advance(kPacketRequestTimeout);
  auto v = rt->block_on(pending.join());
  // Three layers are unwrapped: the task finished, the stream gave a result, and that result is an
  // error.
  ASSERT_TRUE(v.has_value() && v->has_value() && !(*v)->has_value());
  EXPECT_EQ((*v)->error().cause()->to_string(), "Error sending http request: request timed out");
  // The timeout also closes the connection; a request merely abandoned would leave the relay
  // holding it.
  relay->wait_for_hung_closed(1);
}

// Two services answer one registry lookup. The memory service has its answer at hand while the
// packet relay hangs, so the stream must pass on the first result without waiting for the second.
TEST_F(PacketRelayTest, AHungRelayBesideAFastServiceHoldsNothingBackAndTheLookupEndsAtItsBound) {
  relay->set_script({.hang = true});
  const auto key = pk_key(12);
  AddressLookupServices reg;
  reg.add_boxed(std::make_shared<PacketResolver>(client(PacketRelayOptions{.clock = &clock})));
  MemoryLookup mem;
  mem.add_endpoint_info(pemu_base::EndpointAddr(key.public_key()).with_ip_addr(pemu_base::SocketAddr::v4_of({192, 0, 2, 1}, 1)));
  reg.add_boxed(mem.as_service());
  auto stream = reg.resolve(key.public_key());
  // The clock has not moved yet, so this result cannot come from the packet service's timeout.
  auto first = rt->block_on(stream.next());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<Item>(*first));
  EXPECT_EQ(std::get<Item>(*first).provenance, "memory_lookup");
  relay->wait_for_hung(1);
  clock.wait_for_sleepers(1);
  clock.advance(kPacketRequestTimeout);
  auto second = rt->block_on(stream.next());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(std::holds_alternative<Error>(*second));
  // The registry puts the service's name in front of the error, and join_chain adds the causes
  // behind it.
  EXPECT_EQ(base::join_chain(std::get<Error>(*second).message(), std::get<Error>(*second).cause()),
            "Service 'packet' failed: Error sending http request: request timed out");
  // The stream ends once both services are done, and the failure of one does not cut it short.
  EXPECT_FALSE(rt->block_on(stream.next()).has_value());
  // Results and errors are counted under the service's provenance name, so the failed lookup does
  // not touch the count for memory_lookup.
  EXPECT_EQ(reg.metrics()->resolve_errors("packet"), 1u);
  EXPECT_EQ(reg.metrics()->resolve_results("memory_lookup"), 1u);
}

// The same URL is refused without the option and accepted with it, so the scheme is the sole
// reason for the refusal. The refusal comes when the client is made, before a request is sent.
TEST_F(PacketRelayTest, PlainHttpRelaysOnlyWithTheTestOptIn) {
  auto plain = fixture_packet_relay::Server::start(fixture_packet_relay::Options{});
  ASSERT_TRUE(plain.has_value());
  const std::string purl = (*plain)->url("127.0.0.1");
  auto refused = PacketRelayClient::with_proxy(rt->handle(), purl, trust(), dns(), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Invalid relay URL: packet relays are reached over https only");
  auto allowed = PacketRelayClient::with_proxy(rt->handle(), purl, trust(), dns(), std::nullopt,
                                               PacketRelayOptions{.allow_plaintext_for_tests = true});
  ASSERT_TRUE(allowed.has_value());
  const auto key = pk_key(5);
  auto packet = pemu_dns::to_signed_packet(pemu_base::EndpointInfo{key.public_key(), pk_data("https://r.test/", 5)},
                                           key, 30);
  // A real upload shows that the option reaches the connection code and does more than pass the
  // URL check.
  EXPECT_TRUE(rt->block_on(allowed->publish(*packet)).has_value());
}

TEST_F(PacketRelayTest, AnUnusableProxyFailsTheBuilderInsteadOfGoingDirect) {
  // Bind succeeds with this URL because the endpoint builder just stores it. The packet builders
  // read it from the endpoint and reject it there.
  Endpoint ep = bind(6, [](Builder b) { return std::move(b).proxy_url("socks5://127.0.0.1:1080"); });
  auto resolver = PacketResolverBuilder(url()).dns_resolver(dns()).into_address_lookup(ep);
  ASSERT_FALSE(resolver.has_value());
  EXPECT_EQ(resolver.error().kind(), AddressLookupBuilderError::Kind::User);
  EXPECT_TRUE(resolver.error().to_string().starts_with("Service 'packet' error: invalid proxy URL"))
      << resolver.error().to_string();
  auto publisher = PacketPublisherBuilder(url()).dns_resolver(dns()).into_address_lookup(ep);
  ASSERT_FALSE(publisher.has_value());
  EXPECT_EQ(publisher.error().kind(), AddressLookupBuilderError::Kind::User);
  close(ep);
  // The endpoint still carries the bad proxy URL, yet the error is about closing: the closed state
  // is checked before the proxy.
  auto closed = PacketResolverBuilder(url()).into_address_lookup(ep);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().to_string(), "Endpoint is closed");
}

// Neither packet builder is given a resolver, roots or a key here. The lookup of packet.test and
// the TLS handshake work because those settings come from the endpoint.
TEST_F(PacketRelayTest, BuildersTakeResolverTrustAndKeyFromTheEndpoint) {
  Endpoint ep = bind(14, [this](Builder b) { return std::move(b).dns_resolver(dns()).ca_tls_config(trust()); });
  auto reg = ep.address_lookup();
  ASSERT_TRUE(reg.has_value());
  // The endpoint publishes its own direct addresses once it runs; the services registered below receive that
  // record first, then the one published here.
  for (int i = 0; i < 60000 && !reg->last_data(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(reg->last_data().has_value());
  auto pub = PacketPublisherBuilder(url()).into_address_lookup(ep);
  ASSERT_TRUE(pub.has_value()) << pub.error().to_string();
  auto res = PacketResolverBuilder(url()).into_address_lookup(ep);
  ASSERT_TRUE(res.has_value()) << res.error().to_string();
  reg->add_boxed(*pub);
  reg->add_boxed(*res);
  // Without this wait the second record could replace the first before it was uploaded, and the
  // wait for two uploads below would not end.
  relay->wait_for_puts(1);  // the endpoint's record as it published it
  // The endpoint's own record, signed with its key, goes up through the registry and comes back by its id.
  reg->publish(pk_data("https://home.test/", 1));
  relay->wait_for_puts(2);
  auto stream = reg->resolve(ep.id());
  auto v = rt->block_on(stream.next());
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(std::holds_alternative<Item>(*v));
  EXPECT_EQ(std::get<Item>(*v).provenance, "packet");
  EXPECT_EQ(std::get<Item>(*v).endpoint_info.data.addrs(),
            std::vector<pemu_base::TransportAddr>{*pemu_base::RelayUrl::parse("https://home.test/")});
  reg->clear();
  close(ep);
}

// Moves one process-wide variable through unset, empty and set. An empty value counts as unset.
// The variable is removed at the end so that later tests in this process see the normal server.
TEST_F(PacketRelayTest, HostedBuildersPointAtTheStagingServerOnlyForANonEmptyValue) {
  unsetenv("PEMU_FORCE_STAGING_RELAYS");
  EXPECT_EQ(PacketPublisherBuilder::hosted_dns().packet_relay(), kHostedPacketRelay);
  setenv("PEMU_FORCE_STAGING_RELAYS", "", 1);
  EXPECT_EQ(PacketResolverBuilder::hosted_dns().packet_relay(), kHostedPacketRelay);
  setenv("PEMU_FORCE_STAGING_RELAYS", "1", 1);
  EXPECT_EQ(PacketPublisherBuilder::hosted_dns().packet_relay(), kStagingPacketRelay);
  EXPECT_EQ(PacketResolverBuilder::hosted_dns().packet_relay(), kStagingPacketRelay);
  unsetenv("PEMU_FORCE_STAGING_RELAYS");
  const auto b = PacketPublisherBuilder::hosted_dns();
  // Read after the variable is gone: the hosted publisher's defaults are a TTL of 30 and a
  // republish interval of 300 s, the interval the retry test below counts on.
  EXPECT_EQ(b.ttl(), 30u);
  EXPECT_EQ(b.republish_interval(), std::chrono::seconds(300));
}

// Upload counts are compared after settled(), when the task sleeps again and has no upload under
// way.
TEST_F(PacketRelayTest, PublisherUploadsOnlyChangesOfTheFilteredDataAndNothingBeforeTheFirst) {
  const auto key = pk_key(7);
  auto pub = publisher(PacketPublisherBuilder(url()), key);
  // Nothing to upload yet, however long the task waits.
  settled();
  // An hour covers twelve republish intervals of 300 s, so a timer that uploaded without data
  // would show in the count.
  clock.advance(std::chrono::hours(1));
  settled();
  EXPECT_EQ(relay->counters().puts, 0u);

  pub->publish(pk_data("https://a.test/", 1));
  relay->wait_for_puts(1);
  // The same data, then data differing only in direct addresses: the relay-only record is unchanged.
  pub->publish(pk_data("https://a.test/", 1));
  pub->publish(pk_data("https://a.test/", 2));
  // The relay URL differs, so this is the second upload. The total is 2 although publish was
  // called four times.
  pub->publish(pk_data("https://b.test/", 2));
  relay->wait_for_puts(2);
  settled();
  EXPECT_EQ(relay->counters().puts, 2u);
  const auto stored = pk_stored(*relay, key.public_key());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data.addrs(), std::vector<pemu_base::TransportAddr>{*pemu_base::RelayUrl::parse("https://b.test/")});
}

// Five attempts are followed: four failures with waits of 1, 2, 3 and 4 s, then a success that
// brings back the 300 s interval.
TEST_F(PacketRelayTest, FailedUploadsAreRetriedOneSecondMoreEachTimeAndTheFirstSuccessResets) {
  pemu::testing::LogCapture logs({"pemu::address_lookup::packet"});
  relay->set_script({.put_status = 500});
  const auto key = pk_key(8);
  auto pub = publisher(PacketPublisherBuilder(url()), key);
  pub->publish(pk_data("https://a.test/", 1));
  relay->wait_for_puts(1);
  for (int k = 1; k <= 3; ++k) {
    settled();
    // Stops 1 ms short of the delay and then steps over it. For k = 2 that is 1.999 s with the
    // count still 2, then 1 ms more and the third upload.
    clock.advance(std::chrono::seconds(k) - std::chrono::milliseconds(1));
    EXPECT_EQ(relay->counters().puts, static_cast<std::uint64_t>(k));
    clock.advance(std::chrono::milliseconds(1));
    relay->wait_for_puts(k + 1);
  }
  settled();
  // The first attempt and three retries have failed by now, so each of the four lines must be
  // there exactly once, the last announcing a 4 s wait.
  for (int k = 1; k <= 4; ++k)
    EXPECT_EQ(logs.count("Failed to publish to the packet relay err=Error resolving http request url=" + url() +
                         " retry_after=" + std::to_string(k) + "s failed_attempts=" + std::to_string(k)),
              1u)
        << k;
  // The fifth attempt succeeds; the next comes a republish interval later.
  relay->set_script({});
  // Uses up the 4 s set by the fourth failure; the relay accepts uploads again, so attempt five
  // goes through.
  clock.advance(std::chrono::seconds(4));
  relay->wait_for_puts(5);
  settled();
  // With the delay reset, 299 s bring nothing and the 300th brings upload six. Had the count of
  // failures been kept, the next wait would have been about 5 s.
  clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(relay->counters().puts, 5u);
  clock.advance(std::chrono::seconds(1));
  relay->wait_for_puts(6);
  settled();
  EXPECT_EQ(logs.count("failed_attempts=5"), 0u);
}

// With an interval of 2 s the delay is the smaller of the failure count and 2, in seconds: 1, 2,
// 2, 2.
TEST_F(PacketRelayTest, TheRetryDelayStopsGrowingAtTheRepublishInterval) {
  pemu::testing::LogCapture logs({"pemu::address_lookup::packet"});
  relay->set_script({.put_status = 500});
  auto pub = publisher(PacketPublisherBuilder(url()).republish_interval(std::chrono::seconds(2)), pk_key(9));
  pub->publish(pk_data("https://a.test/", 1));
  relay->wait_for_puts(1);
  for (int k = 1; k <= 3; ++k) {
    settled();
    // Past any delay: the log line says which delay was set.
    clock.advance(std::chrono::seconds(10));
    relay->wait_for_puts(k + 1);
  }
  settled();
  EXPECT_EQ(logs.count("retry_after=1s failed_attempts=1"), 1u);
  EXPECT_EQ(logs.count("retry_after=2s failed_attempts=2"), 1u);
  EXPECT_EQ(logs.count("retry_after=2s failed_attempts=3"), 1u);
  EXPECT_EQ(logs.count("retry_after=2s failed_attempts=4"), 1u);
}

TEST_F(PacketRelayTest, AChangeDuringARetryWaitUploadsAtOnce) {
  relay->set_script({.put_status = 500});
  const auto key = pk_key(10);
  auto pub = publisher(PacketPublisherBuilder(url()), key);
  pub->publish(pk_data("https://a.test/", 1));
  relay->wait_for_puts(1);
  // The task now sleeps in its retry delay. The clock is not advanced after this, so the next
  // upload can come from the new data alone.
  settled();
  relay->set_script({});
  pub->publish(pk_data("https://b.test/", 1));
  relay->wait_for_puts(2);
  const auto stored = pk_stored(*relay, key.public_key());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data.addrs(), std::vector<pemu_base::TransportAddr>{*pemu_base::RelayUrl::parse("https://b.test/")});
}

// The test holds the publisher by its shared pointer; letting go of it must cancel the upload in
// flight.
TEST_F(PacketRelayTest, DroppingThePublisherStopsItInTheMiddleOfAnUpload) {
  relay->set_script({.hang = true});
  auto pub = publisher(PacketPublisherBuilder(url()), pk_key(11));
  pub->publish(pk_data("https://a.test/", 1));
  relay->wait_for_hung(1);
  pub.reset();
  // The relay sees the connection close, which shows that the request was dropped and not left to
  // run out. A request that hangs is not counted as an upload.
  relay->wait_for_hung_closed(1);
  EXPECT_EQ(relay->counters().puts, 0u);
}

}  // namespace
}  // namespace pemu::address_lookup
