// The DNS address lookup end to end against the test DNS server, and the endpoint's one resolver.
#include "pemu/address_lookup/dns_lookup.hpp"

#include "fixture_dns.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu_dns/message.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace pemu::address_lookup {
namespace {

using namespace std::chrono_literals;
using fixture_dns::Answer;

// Drives DNS lookups through the registry against a local test server and checks the values and
// query counts that come out. The fixture ties a server, a manually moved clock and a resolver
// together; its resolve() spawns dl_drain, which empties the stream and hands the values over in
// one go through a future. The test thread can therefore move the clock and watch the server while
// a lookup is still running. The other tests cover which resolver an endpoint or a builder ends up
// with, and how an environment variable picks the hosted origin.
pemu_base::SecretKey dl_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return pemu_base::SecretKey::from_bytes(b);
}

// Takes the stream and the promise by value, so both live in the coroutine's frame after the
// spawning function has returned. The promise is set only once the stream has ended, so a future
// that is not ready means the lookup is still open.
asio::awaitable<void> dl_drain(AddressLookupStream s, std::shared_ptr<std::promise<std::vector<AddressLookupStream::Value>>> out) {
  std::vector<AddressLookupStream::Value> vs;
  for (;;) {
    auto v = co_await s.next();
    if (!v) break;
    vs.push_back(std::move(*v));
  }
  out->set_value(std::move(vs));
}

struct DnsLookupFixture : test_support::EndpointFixture {
  std::unique_ptr<fixture_dns::Server> dns = fixture_dns::Server::start("127.0.0.1", 0).value();
  base::async::ManualClock clock;
  // Must stay declared after dns and clock: members initialize in declaration order, and this one
  // reads the server's address and is given the clock.
  pemu_dns::DnsResolver resolver = pemu_dns::DnsResolver::builder()
                                       .use_system_config(false)
                                       .nameservers({pemu_dns::NameserverConfig{dns->addr()}})
                                       .clock(clock)
                                       .build();

  std::future<std::vector<AddressLookupStream::Value>> resolve(const AddressLookupServices& reg,
                                                               const pemu_base::PublicKey& id) {
    auto p = std::make_shared<std::promise<std::vector<AddressLookupStream::Value>>>();
    auto f = p->get_future();
    // reg.resolve runs here, on the calling thread; the sources are first asked inside the spawned
    // task.
    rt->spawn(dl_drain(reg.resolve(id), p));
    return f;
  }
};

TEST_F(DnsLookupFixture, RecordsServedByDnsGiveOneItem) {
  const auto key = dl_key(1);
  const std::string name = "_pemu." + key.public_key().to_z32() + ".test";
  dns->set(name, pemu_dns::kTypeTxt,
           {Answer::texts({{"relay=https://relay.test/"}, {"addr=192.0.2.1:4433"}, {"user-data=hi"}})});
  // The endpoint gets the fixture's resolver, which the builder below then shares, so the query
  // reaches the test server.
  Endpoint ep = bind(1, [&](Builder b) { return std::move(b).dns_resolver(resolver); });
  AddressLookupServices reg;
  auto svc = DnsAddressLookupBuilder("test.").into_address_lookup(ep);
  ASSERT_TRUE(svc.has_value());
  reg.add(*svc);
  const auto vs = resolve(reg, key.public_key()).get();
  ASSERT_EQ(vs.size(), 1u);
  const auto* item = std::get_if<Item>(&vs[0]);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->provenance, "dns");
  EXPECT_FALSE(item->last_updated.has_value());
  EXPECT_EQ(item->endpoint_info.endpoint_id, key.public_key());
  // The relay and the IP address make two; the user-data string is held apart from the addresses.
  ASSERT_EQ(item->endpoint_info.data.addrs().size(), 2u);
  EXPECT_EQ(item->endpoint_info.data.user_data()->as_str(), "hi");
  EXPECT_EQ(dns->queries(name), 1u);  // answered before any second attempt
  close(ep);
}

TEST_F(DnsLookupFixture, AnUnknownKeyFailsOnlyAfterTheLastAttempt) {
  const auto id = dl_key(2).public_key();
  const std::string name = "_pemu." + id.to_z32() + ".test";
  AddressLookupServices reg;
  reg.add(std::make_shared<DnsAddressLookup>("test.", resolver));
  const auto start = clock.now();
  auto f = resolve(reg, id);
  // Offsets from start, not steps: at k = 2 the clock stands at 239 ms, so it moves by 359 - 239 =
  // 120 ms. The last one, 2,399 ms, stops 1 ms short of the earliest start of the seventh attempt.
  const std::chrono::milliseconds ends[] = {0ms, 239ms, 359ms, 719ms, 1199ms, 2399ms};
  for (std::size_t k = 0; k < 6; ++k) {
    // Queries reach the server in real time while this clock moves only by hand, so each round
    // waits for its query to be counted before the next advance.
    clock.advance(start + ends[k] - clock.now());
    while (dns->queries(name) != k + 1) std::this_thread::sleep_for(1ms);
  }
  // Six attempts were asked; the seventh has not started (it waits at least 2,400 ms): nothing came yet.
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  // Moves on by 3,599 - 2,399 = 1,200 ms, which lets the seventh attempt run; get() then blocks
  // until the stream has been drained.
  clock.advance(start + 3599ms - clock.now());
  const auto vs = f.get();
  EXPECT_EQ(dns->queries(name), 7u);
  ASSERT_EQ(vs.size(), 2u);
  const auto* err = std::get_if<Error>(&vs[0]);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->provenance(), "dns");
  EXPECT_EQ(err->message(), "Service 'dns' failed");
  std::string nx;
  // One text per attempt, seven in all, joined with nothing between them.
  for (int i = 0; i < 7; ++i) nx += "Failed to resolve TXT record";
  EXPECT_EQ(err->cause()->to_string(), "no calls succeeded: [" + nx + "]");
  EXPECT_TRUE(std::holds_alternative<AddressLookupFailed>(vs[1]));
}

TEST_F(DnsLookupFixture, TheEndpointOwnsOneResolver) {
  Endpoint given = bind(3, [&](Builder b) { return std::move(b).dns_resolver(resolver); });
  EXPECT_TRUE(given.dns_resolver().same_resolver(resolver));
  Endpoint made = bind(4);
  EXPECT_FALSE(made.dns_resolver().same_resolver(resolver));
  EXPECT_TRUE(made.dns_resolver().same_resolver(made.dns_resolver()));
  // A builder without a resolver of its own shares the endpoint's; a closed endpoint refuses it.
  auto svc = DnsAddressLookupBuilder("test.").into_address_lookup(given);
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ((*svc)->debug(), "DnsAddressLookup { origin_domain: \"test.\", dns_resolver: " + resolver.debug() + " }");
  close(given);
  auto refused = DnsAddressLookupBuilder("test.").into_address_lookup(given);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Endpoint is closed");
  // With a resolver of its own the builder does not need the endpoint's, so a closed endpoint is
  // no obstacle.
  EXPECT_TRUE(DnsAddressLookupBuilder("test.").dns_resolver(resolver).into_address_lookup(given).has_value());
  close(made);
}

TEST(DnsLookupHosted, StagingOnlyForANonEmptyValue) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string_view want;
  };
  // The value "no" shows that the text is not interpreted: anything but unset or empty selects
  // staging.
  for (const Case c : {Case{nullptr, kHostedDnsOrigin}, Case{"", kHostedDnsOrigin}, Case{"1", kStagingDnsOrigin},
                       Case{"no", kStagingDnsOrigin}}) {
    // The environment belongs to the whole process, so the variable is removed again after the
    // loop to keep the last case from reaching later tests.
    if (c.value) ::setenv("PEMU_FORCE_STAGING_RELAYS", c.value, 1);
    else ::unsetenv("PEMU_FORCE_STAGING_RELAYS");
    EXPECT_EQ(DnsAddressLookupBuilder::hosted_dns().origin_domain(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("PEMU_FORCE_STAGING_RELAYS");
  EXPECT_TRUE(kHostedDnsOrigin.ends_with(".invalid."));
}

}  // namespace
}  // namespace pemu::address_lookup
