// The DNS resolver against the fixture DNS server: lookups and their errors, staggering on a manual clock, resets,
// resolve_host_all, name server configuration, and one resolver shared by several tasks.
#include "pemu_dns/resolver.hpp"

#include "base/async/notify.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/async/timeout.hpp"
#include "base/url.hpp"
#include "fixture_dns.hpp"
#include "pemu_dns/message.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace pemu_dns {
namespace {

using namespace std::chrono_literals;
using fixture_dns::Answer;

// Polls `cond` (for the fixture's counters, which change on its own thread) without any time limit of its own:
// the test's timeout bounds it.
template <class F>
void rs_wait_until(F cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

pemu_base::IpAddr rs_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return pemu_base::IpAddr::v4_of({a, b, c, d});
}

// Runs `op` on the run time and hands its value to a future.
template <class T>
asio::awaitable<void> rs_fulfil(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> out) {
  // An awaitable runs nothing until it is awaited, so the lookup starts here, on the run time. The
  // value is set only once the operation has ended; until then `get()` on the future blocks the
  // test thread.
  out->set_value(co_await std::move(op));
}
template <class T>
std::future<T> rs_start(base::async::Runtime& rt, asio::awaitable<T> op) {
  // The promise is shared because it must outlive this function: the spawned coroutine keeps its
  // own pointer to it until it has set the value.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  rt.spawn(rs_fulfil<T>(std::move(op), p));
  return f;
}

// Member order matters, as destruction runs backwards: the resolver goes first, then the clock it
// points to, then the server, and the run time last. The server is asked for port 0, so the system
// picks a free one and `addr()` tells which.
struct ResolverFixture : ::testing::Test {
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  std::unique_ptr<fixture_dns::Server> dns = fixture_dns::Server::start("127.0.0.1", 0).value();
  // Time moves only when a test calls `advance`. A lookup given 3s therefore cannot time out by
  // itself, however slowly the machine runs.
  base::async::ManualClock clock;
  DnsResolver resolver = DnsResolver::builder()
                             .use_system_config(false)
                             .nameservers({NameserverConfig{dns->addr()}})
                             .clock(clock)
                             .build();

  template <class T>
  T run(asio::awaitable<T> op) {
    // Blocks the test thread until `op` ends, so it suits only operations that need no clock step.
    // A test that must advance the clock meanwhile uses `rs_start`.
    return rt->block_on(std::move(op));
  }
};

TEST(ResolverJitter, Bounds) {
  EXPECT_EQ(add_jitter(0), Duration::zero());
  struct Case {
    std::uint64_t d;
    std::chrono::milliseconds lo, hi;  // [lo, hi]
  };
  // From the formula, a fifth off and then a whole number below two fifths: 3000 gives 2400 + [0,
  // 1200), so 2400..3599, and 5 gives 4 + [0, 2), so 4 or 5. The bounds here are inclusive.
  for (const Case c : {Case{200, 160ms, 239ms}, Case{3000, 2400ms, 3599ms}, Case{5, 4ms, 5ms}}) {
    bool saw_low_half = false, saw_high_half = false;
    for (int i = 0; i < 2000; ++i) {
      const auto j = add_jitter(c.d);
      ASSERT_GE(j, c.lo) << c.d;
      ASSERT_LE(j, c.hi) << c.d;
      (j < std::chrono::milliseconds(c.d) ? saw_low_half : saw_high_half) = true;
    }
    // Bounds alone would also pass for a constant delay. Each range splits evenly around `d` (for
    // 200, 160..199 and 200..239), so 2000 uniform draws practically cannot miss a half.
    EXPECT_TRUE(saw_low_half && saw_high_half) << c.d;
  }
}

TEST_F(ResolverFixture, AddressAndTxtLookups) {
  dns->set("host.test", kTypeA, {Answer::v4({{192, 0, 2, 1}, {192, 0, 2, 2}})});
  dns->set("host.test", kTypeAaaa, {Answer::v6({{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})});
  dns->set("txt.test", kTypeTxt, {Answer::texts({{"a", "b"}, {"x\xff", "y"}})});
  auto v4 = run(resolver.lookup_ipv4("host.test", 3s));
  ASSERT_TRUE(v4.has_value()) << v4.error().to_string();
  EXPECT_EQ(*v4, (IpAddrs{rs_v4(192, 0, 2, 1), rs_v4(192, 0, 2, 2)}));
  auto both = run(resolver.lookup_ipv4_ipv6("host.test", 3s));
  ASSERT_TRUE(both.has_value());
  // Two A records and one AAAA record. `all()` puts IPv4 first, so the IPv6 address has to be at
  // index 2.
  ASSERT_EQ(both->all().size(), 3u);
  EXPECT_TRUE(both->all()[2].v6);
  auto txt = run(resolver.lookup_txt("txt.test", 3s));
  ASSERT_TRUE(txt.has_value()) << txt.error().to_string();
  ASSERT_EQ(txt->size(), 2u);
  EXPECT_EQ((*txt)[0].text(), "ab");
  // The strings of one record are joined without a separator. The byte 0xff is not valid UTF-8 and
  // comes out as the replacement character U+FFFD instead of failing the lookup.
  EXPECT_EQ((*txt)[1].text(), "x\uFFFDy");
  // A name with records of another type only: success with nothing.
  auto none = run(resolver.lookup_txt("host.test", 3s));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(ResolverFixture, EachFailureKind) {
  dns->set("servfail.test", kTypeA, {Answer::servfail()});
  dns->set("bad.test", kTypeA, {Answer::malformed()});
  struct Case {
    std::string host;
    DnsErrorKind kind;
    std::string text;
  };
  // The clock stands still throughout, so each error must come from the server's reply and none
  // from a deadline. `unknown.test` was never set up on the server, which is what makes it
  // nonexistent.
  const std::vector<Case> cases = {
      {"unknown.test", DnsErrorKind::NxDomain, "Domain name does not exist (NXDOMAIN)"},
      // Every server answered SERVFAIL: no usable response.
      {"servfail.test", DnsErrorKind::NoResponse, "No response"},
      {"bad.test", DnsErrorKind::InvalidResponse, "Invalid DNS response: not a query for _pemu.z32encodedpubkey"},
  };
  for (const auto& c : cases) {
    auto r = run(resolver.lookup_ipv4(c.host, 3s));
    ASSERT_FALSE(r.has_value()) << c.host;
    EXPECT_EQ(r.error().kind(), c.kind) << c.host;
    EXPECT_EQ(r.error().to_string(), c.text) << c.host;
  }
}

TEST_F(ResolverFixture, SilenceTimesOutOnTheResolversClock) {
  dns->set("silent.test", kTypeA, {Answer::silence()});
  auto f = rs_start(*rt, resolver.lookup_ipv4("silent.test", 3s));
  // `guarded()` takes its deadline from the clock before it starts the query. Once the server has
  // counted the query, the deadline is fixed at 3s. Were the clock moved earlier, the deadline
  // could land at 6s and `f.get()` would wait forever.
  rs_wait_until([&] { return dns->queries("silent.test") == 1; });
  clock.advance(3s);
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Request timed out");
}

TEST_F(ResolverFixture, AFirstAnswerBeforeTheSecondDelaySendsOneQuery) {
  dns->set("fast.test", kTypeA, {Answer::v4({{192, 0, 2, 9}})});
  // Of the seven attempts only the first has no delay. As the clock does not move, the other six
  // are still asleep when its answer arrives.
  auto r = run(resolver.lookup_ipv4_staggered("fast.test", kLookupTimeout, kStaggerDelaysMs));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, IpAddrs{rs_v4(192, 0, 2, 9)});
  // The other attempts were cancelled: once they have left their sleeps, no later time starts them.
  rs_wait_until([&] { return clock.sleepers() == 0; });
  // Far past the latest possible start of the last attempt (3599 ms), so an attempt left sleeping
  // would be due now.
  clock.advance(10s);
  EXPECT_EQ(dns->queries("fast.test"), 1u);
}

asio::awaitable<std::pair<std::expected<pemu_base::EndpointInfo, StaggeredError<LookupError>>, base::async::TimePoint>>
rs_timed_endpoint_lookup(DnsResolver r, pemu_base::PublicKey id, base::async::ManualClock* clock) {
  // The arguments are held by value in this coroutine's frame because the lookup takes `id` by
  // reference and the delays as a span. Both must stay valid until it ends; the delays are a
  // constant with static lifetime.
  auto op = r.lookup_endpoint_by_id_staggered(id, "test.", kStaggerDelaysMs);
  auto v = co_await std::move(op);
  // The time is read right after the result arrives, before the test thread can see either. The
  // clock is only pointed to, so the test has to keep it until the future is ready.
  co_return std::make_pair(std::move(v), clock->now());
}

TEST_F(ResolverFixture, SevenFailingAttemptsListTheirErrorsInFailureOrder) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(3);
  const auto id = pemu_base::SecretKey::from_bytes(seed).public_key();
  const std::string name = endpoint_record_name(id, "test.");
  const Answer bad = Answer::texts({{"foo=bar"}});
  // One answer for each of the seven attempts, given out in order. The alternation, with two bad
  // ones at the end, makes a wrong order visible in the joined message below.
  dns->set(name, kTypeTxt, {Answer::nxdomain(), bad, Answer::nxdomain(), bad, Answer::nxdomain(), bad, bad});
  const auto start = clock.now();
  auto f = rs_start(*rt, rs_timed_endpoint_lookup(resolver, id, &clock));
  // The jittered delays fall in disjoint ranges; step to the end of each so that attempt k has been asked
  // before attempt k + 1 can start.
  const std::chrono::milliseconds ends[] = {0ms, 239ms, 359ms, 719ms, 1199ms, 2399ms, 3599ms};
  for (std::size_t k = 0; k < 7; ++k) {
    // Advances by the difference to an absolute time: for k = 2 that is 359 - 239 = 120 ms. The
    // first step is zero, since attempt 0 has no delay.
    clock.advance(start + ends[k] - clock.now());
    // Attempt k's answer is in the resolver's socket before attempt k + 1 asks: it is taken first.
    rs_wait_until([&] { return dns->queries(name) == k + 1; });
  }
  auto [r, when] = f.get();
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().errors.size(), 7u);
  const std::string failed = "Failed to resolve TXT record", malformed = "Malformed txt from lookup";
  EXPECT_EQ(r.error().message(), "no calls succeeded: [" + failed + malformed + failed + malformed + failed +
                                     malformed + malformed + "]");
  // The failure is reported only after the last attempt has failed, and that one cannot start
  // before 2400 ms.
  EXPECT_GE(when - start, 2400ms);
}

asio::awaitable<std::pair<std::expected<IpAddrs, DnsError>, base::async::TimePoint>> rs_timed_v4(
    DnsResolver r, std::string host, base::async::ManualClock* clock) {
  auto op = r.lookup_ipv4(host, 3s);
  auto v = co_await std::move(op);
  co_return std::make_pair(std::move(v), clock->now());
}

TEST_F(ResolverFixture, AResetRestartsAWaitingLookupWithAFullDeadline) {
  dns->set("slow.test", kTypeA, {Answer::silence()});
  const auto start = clock.now();
  auto f = rs_start(*rt, rs_timed_v4(resolver, "slow.test", &clock));
  rs_wait_until([&] { return dns->queries("slow.test") == 1; });
  clock.advance(2s);
  resolver.reset();
  EXPECT_EQ(resolver.resets(), 1u);
  // The wait also fixes the second deadline. `guarded()` reads the clock anew when it starts over,
  // so it must have done so at 2s before the clock moves on.
  rs_wait_until([&] { return dns->queries("slow.test") == 2; });  // asked again, of the new implementation
  clock.advance(2s);  // past the first deadline
  clock.advance(1s);  // the second one
  auto [r, when] = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DnsErrorKind::Timeout);
  // Reset at 2s plus a full 3s. Had the first deadline been kept, the lookup would have ended when
  // the clock passed 3s.
  EXPECT_EQ(when - start, 5s);
}

// An implementation whose lookups never end and whose reset waits until two resets are inside it at once.
class StuckResolver final : public Resolver {
 public:
  // Handed from an implementation to its replacement, so `lookups` counts across resets. The latch
  // works once and for exactly two callers: a test that resets only once would block in it
  // forever.
  struct Shared {
    std::atomic<int> lookups{0};
    std::latch both_resetting{2};
  };
  explicit StuckResolver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::string debug() const override { return "StuckResolver"; }
  asio::awaitable<std::expected<IpAddrs, DnsError>> lookup_ipv4(std::string) override {
    // Counted when the coroutine begins to run, before it waits, so a test that sees the count
    // knows that a lookup is under way.
    s_->lookups.fetch_add(1);
    base::async::Notify never;
    // Nobody else can reach this `Notify`, so only cancellation, by a deadline, a reset or the
    // caller, gets the coroutine out of here.
    co_await never.notified();
    co_return IpAddrs{};
  }
  asio::awaitable<std::expected<IpAddrs, DnsError>> lookup_ipv6(std::string h) override { return lookup_ipv4(h); }
  asio::awaitable<std::expected<std::vector<TxtRecordData>, DnsError>> lookup_txt(std::string) override {
    // Unlike the address lookups, this one ends at once, with no records.
    co_return std::vector<TxtRecordData>{};
  }
  void clear_cache() override {}
  std::shared_ptr<Resolver> reset() override {
    // Neither reset can return before the other has arrived, so both start from the same old
    // implementation. `swap_if` then accepts the first and turns the second away, because
    // `current` is no longer what it expected.
    s_->both_resetting.arrive_and_wait();
    return std::make_shared<StuckResolver>(s_);
  }

 private:
  std::shared_ptr<Shared> s_;
};

TEST(ResolverReset, TwoRacingResetsRaiseOneNotice) {
  auto rt = base::async::testing::make_runtime(2);
  base::async::ManualClock clock;
  auto shared = std::make_shared<StuckResolver::Shared>();
  const DnsResolver r = DnsResolver::with_resolver(std::make_shared<StuckResolver>(shared), clock);
  auto f = rs_start(*rt, r.lookup_ipv4("x", 3s));
  rs_wait_until([&] { return shared->lookups.load() == 1; });
  // Two real threads are needed: `reset()` blocks in the latch, so a single thread calling it
  // twice would never get past the first call.
  std::thread a([&] { r.reset(); });
  std::thread b([&] { r.reset(); });
  a.join();
  b.join();
  EXPECT_EQ(r.resets(), 1u);
  // Waiting for the restart before advancing matters here too: the new deadline must be taken
  // while the clock still stands at its start, or 3s would not reach it.
  rs_wait_until([&] { return shared->lookups.load() == 2; });  // restarted once
  clock.advance(3s);
  EXPECT_EQ(f.get().error().kind(), DnsErrorKind::Timeout);
  // A second notice would have stopped the restarted lookup as well and begun a third.
  EXPECT_EQ(shared->lookups.load(), 2);
}

// The caller's own deadline (on the resolver's clock) cancels the attempts that run and the ones still to come,
// and all of them have ended when the caller sees it.
TEST(ResolverStagger, ACallersDeadlineEndsItAndStartsNoMoreAttempts) {
  auto rt = base::async::testing::make_runtime(2);
  base::async::ManualClock clock;
  auto shared = std::make_shared<StuckResolver::Shared>();
  const DnsResolver r = DnsResolver::with_resolver(std::make_shared<StuckResolver>(shared), clock);
  const auto start = clock.now();
  // Between the second attempt's latest start (239 ms) and the third's earliest (240 ms).
  const auto deadline = 239500us;
  auto f = rs_start(*rt, base::async::timeout(clock, deadline, r.lookup_ipv4_staggered("x", kLookupTimeout,
                                                                                       kStaggerDelaysMs)));
  // Only the attempt without delay can have started, as the clock has not moved yet.
  rs_wait_until([&] { return shared->lookups.load() == 1; });
  clock.advance(start + 239ms - clock.now());  // the second attempt is due by now
  rs_wait_until([&] { return shared->lookups.load() == 2; });
  clock.advance(500us);  // the caller's deadline
  auto res = f.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().after, deadline);
  // Checked at once, without the polling that the one-query test needs after a success: a sleeper
  // left here would mean the caller was answered before its attempts had ended.
  EXPECT_EQ(clock.sleepers(), 0u);  // no attempt's deadline, no next attempt
  clock.advance(10s);
  // By now the delays of all later attempts have passed, so a surviving one would have raised the
  // count above 2.
  EXPECT_EQ(shared->lookups.load(), 2);
}

asio::awaitable<std::vector<std::string>> rs_drain(HostAddrStream s) {
  std::vector<std::string> out;
  for (;;) {
    auto v = co_await s.next();
    if (!v) break;
    out.push_back(*v ? "addr " + std::string((*v)->v6 ? "v6" : "v4") + std::to_string((*v)->ip[(*v)->v6 ? 15 : 3])
                     : "error " + v->error().to_string());
  }
  // Asks once more after the end, because the stream has to go on answering nullopt rather than
  // hang or give a value.
  auto again = co_await s.next();
  if (again) out.push_back("value after the end");
  co_return out;
}

TEST_F(ResolverFixture, ResolveHostAll) {
  dns->set("a-only.test", kTypeA, {Answer::v4({{192, 0, 2, 1}, {192, 0, 2, 2}})});
  dns->set("a-only.test", kTypeAaaa, {Answer::servfail()});
  dns->set("empty.test", kTypeA, {Answer::none()});
  struct Case {
    std::string url;
    std::vector<std::string> want;
  };
  // The SERVFAIL for AAAA is not reported, since the A lookup gave addresses. A host for which no
  // address is found gives one error, not a silently empty stream.
  const std::vector<Case> cases = {
      {"https://192.0.2.7/", {"addr v47"}},
      {"https://[2001:db8::5]/", {"addr v65"}},
      {"mailto:someone", {"error Missing host"}},
      {"https://a-only.test/", {"addr v41", "addr v42"}},
      {"https://empty.test/", {"error No response"}},
  };
  for (const auto& c : cases) {
    const auto url = base::url::Url::parse(c.url).value();
    EXPECT_EQ(run(rs_drain(resolver.resolve_host_all(url, 3s))), c.want) << c.url;
  }
  // Literals and the missing host asked nobody.
  EXPECT_EQ(dns->queries("192.0.2.7") + dns->queries("2001:db8::5"), 0u);

  // A deadline against a real answer: on the steady clock, with a deadline that the loopback NXDOMAIN beats
  // by far (the manual clock cannot tell when the AAAA answer has been taken in).
  dns->set("half.test", kTypeA, {Answer::silence()});
  dns->set("half.test", kTypeAaaa, {Answer::nxdomain()});
  const auto steady = DnsResolver::builder().use_system_config(false).nameservers({NameserverConfig{dns->addr()}}).build();
  // The NXDOMAIN comes first, but the error has to wait for both families to name both causes, so
  // this check takes the full two seconds of real time.
  EXPECT_EQ(run(rs_drain(steady.resolve_host_all(base::url::Url::parse("https://half.test/").value(), 2s))),
            std::vector<std::string>{"error Resolve failed, IPv4: Request timed out, IPv6: Domain name "
                                     "does not exist (NXDOMAIN)"});
}

TEST_F(ResolverFixture, EndpointLookupAsksForTheRecordName) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(4);
  const auto id = pemu_base::SecretKey::from_bytes(seed).public_key();
  // Spelled out by hand rather than with `endpoint_record_name`, so that the format itself is
  // tested. The lookup gets its origin with a trailing dot and must still ask for this name.
  const std::string name = "_pemu." + id.to_z32() + ".dns.test";
  dns->set(name, kTypeTxt, {Answer::texts({{"relay=https://relay.test/"}, {"addr=192.0.2.1:", "7"}})});
  auto r = run(resolver.lookup_endpoint_by_id(id, "dns.test."));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->endpoint_id, id);
  ASSERT_EQ(r->data.addrs().size(), 2u);
  EXPECT_EQ(r->data.addrs()[1].ip()->to_string(), "192.0.2.1:7");
  EXPECT_EQ(dns->queries(name, kTypeTxt), 1u);
}

TEST(ResolverConfig, NoNameServerAnyoneDidNotChoose) {
  auto rt = base::async::testing::make_runtime(1);
  auto primary = fixture_dns::Server::start("127.0.0.1", 0).value();
  auto fallback = fixture_dns::Server::start("127.0.0.1", 0).value();
  primary->set("x.test", kTypeA, {Answer::servfail()});
  fallback->set("x.test", kTypeA, {Answer::v4({{192, 0, 2, 3}})});
  const NameserverConfig p{primary->addr()}, fb{fallback->addr()};
  const std::string ps = p.addr.to_string() + "/udp", fs = fb.addr.to_string() + "/udp";

  // The default fallback mode without a fallback list adds nobody.
  const auto only = DnsResolver::builder().use_system_config(false).nameservers({p}).build();
  EXPECT_EQ(only.debug(), "DnsResolver { inner: DefaultResolver { servers: [" + ps + "] } }");
  EXPECT_EQ(rt->block_on(only.lookup_ipv4("x.test", 3s)).error().kind(), DnsErrorKind::NoResponse);
  // The second server is running and knows the name, but this resolver was never told of it, so
  // even a failing primary must not lead there.
  EXPECT_EQ(fallback->total_queries(), 0u);

  // A configured fallback is asked after the primary.
  const auto with = DnsResolver::builder().use_system_config(false).nameservers({p}).fallback_nameservers({fb}).build();
  EXPECT_EQ(with.debug(), "DnsResolver { inner: DefaultResolver { servers: [" + ps + ", " + fs + "] } }");
  // The primary's SERVFAIL does not end the lookup: the address can only come from the fallback,
  // as the primary has none to give.
  auto r = rt->block_on(with.lookup_ipv4("x.test", 3s));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, IpAddrs{rs_v4(192, 0, 2, 3)});

  // No fallback mode: the list is dropped. IfSystemEmpty: only without other servers.
  EXPECT_EQ(DnsResolver::builder().use_system_config(false).nameservers({p}).fallback_nameservers({fb})
                .fallback_mode(std::nullopt).build().debug(),
            only.debug());
  EXPECT_EQ(DnsResolver::builder().use_system_config(false).nameservers({p}).fallback_nameservers({fb})
                .fallback_mode(FallbackMode::IfSystemEmpty).build().debug(),
            only.debug());

  // Nobody at all: each lookup fails without a query (c-ares alone would ask 127.0.0.1:53).
  const auto nobody = DnsResolver::builder().use_system_config(false).build();
  auto e = rt->block_on(nobody.lookup_ipv4("x.test", 3s));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "Failed to resolve: no name servers configured");
}

TEST(ResolverConfig, EncryptedNameServersFailEveryLookupAndTcpWorks) {
  auto rt = base::async::testing::make_runtime(1);
  auto dns = fixture_dns::Server::start("127.0.0.1", 0).value();
  dns->set("x.test", kTypeA, {Answer::v4({{192, 0, 2, 4}})});
  // The plain server is listed first and could answer. One entry of an unsupported protocol still
  // fails the whole lookup, so the configured encryption is not silently skipped.
  for (auto proto : {NameserverProtocol::Tls, NameserverProtocol::Https}) {
    const auto r = DnsResolver::builder()
                       .use_system_config(false)
                       .nameservers({NameserverConfig{dns->addr()}, NameserverConfig{dns->addr(), proto, "dns.test"}})
                       .build();
    auto e = rt->block_on(r.lookup_ipv4("x.test", 3s));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(), "Failed to resolve: name server protocol not supported");
  }
  EXPECT_EQ(dns->total_queries(), 0u);  // never plain DNS instead

  const auto tcp = DnsResolver::builder()
                       .use_system_config(false)
                       .nameservers({NameserverConfig{dns->addr(), NameserverProtocol::Tcp}})
                       .build();
  auto ok = rt->block_on(tcp.lookup_ipv4("x.test", 3s));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(*ok, IpAddrs{rs_v4(192, 0, 2, 4)});
}

asio::awaitable<int> rs_many_lookups(DnsResolver r, int task) {
  int ok = 0;
  for (int i = 0; i < 25; ++i) {
    const std::string host = "h" + std::to_string((task + i) % 8) + ".test";
    auto op = r.lookup_ipv4_ipv6(host, 3s);
    auto v = co_await std::move(op);
    // The last address byte equals the host's number, so an answer delivered to the wrong lookup
    // is noticed: task 3 at i = 7 asks for h2.test and must get 192.0.2.2. The size is 1 because
    // these names have no AAAA records.
    if (v && v->all().size() == 1 && v->all()[0].ip[3] == (task + i) % 8) ++ok;
    // Task 0 resets once, after its eleventh lookup. Its copy shares the one state, so lookups of
    // the other tasks that are waiting then start over and must still succeed.
    if (i == 10 && task == 0) r.reset();
  }
  co_return ok;
}

TEST(ResolverShared, EightTasksShareOneResolver) {
  auto rt = base::async::testing::make_runtime(4);
  auto dns = fixture_dns::Server::start("127.0.0.1", 0).value();
  for (std::uint8_t i = 0; i < 8; ++i)
    dns->set("h" + std::to_string(i) + ".test", kTypeA, {Answer::v4({{192, 0, 2, i}})});
  const auto r = DnsResolver::builder().use_system_config(false).nameservers({NameserverConfig{dns->addr()}}).build();
  std::vector<std::future<int>> fs;
  for (int t = 0; t < 8; ++t) fs.push_back(rs_start(*rt, rs_many_lookups(r, t)));
  // EXPECT rather than ASSERT, so that each future is waited for even after a miss. Returning
  // early would destroy the server and the run time with tasks still running.
  for (auto& f : fs) EXPECT_EQ(f.get(), 25);
}

}  // namespace
}  // namespace pemu_dns
