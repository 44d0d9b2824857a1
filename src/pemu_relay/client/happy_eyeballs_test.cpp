// The happy-eyeballs dial against the test DNS server and loopback listeners. The dial runs on a manual clock
// that the test moves by hand, so the stagger and the preferred-family wait are checked as clock readings, not
// as elapsed time; the resolver's own deadlines run on a second manual clock that never moves.
#include "pemu_relay/client/happy_eyeballs.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/url.hpp"
#include "fixture_dns.hpp"
#include "pemu_dns/resolver.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace pemu::relay::client {
namespace {

using namespace std::chrono_literals;
using fixture_dns::Answer;

// A TCP socket bound on `ip` (4 or 16 bytes) and `port` (0: any), listening when `listen`; closed when dropped.
struct HeSocket {
  int fd = -1;
  std::uint16_t port = 0;
  HeSocket(bool v6, std::uint16_t want, bool listen) {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(want);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(listen ? INADDR_LOOPBACK : INADDR_ANY);
      a->sin_port = htons(want);
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listen && ::listen(fd, 8) != 0)) {
      ::close(fd);
      fd = -1;
      return;
    }
    sockaddr_storage b{};
    socklen_t bl = sizeof b;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&b), &bl);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&b)->sin6_port : reinterpret_cast<sockaddr_in*>(&b)->sin_port);
  }
  ~HeSocket() {
    if (fd >= 0) ::close(fd);
  }
};

struct HeAttempt {
  std::string addr;
  base::async::Duration at;  // on the dial's clock, from the start of the test
};

struct HeOutcome {
  std::string peer;  // the connected socket's remote address
  std::optional<DialErrorKind> kind;
  std::string error;
  std::error_code io;
  std::optional<pemu_dns::DnsErrorKind> dns;
};

struct HappyEyeballs : ::testing::Test {
  std::unique_ptr<fixture_dns::Server> dns = fixture_dns::Server::start("127.0.0.1", 0).value();
  base::async::ManualClock dns_clock;  // never moves: the resolver's deadlines never pass
  base::async::ManualClock clock;
  const base::async::TimePoint start = clock.now();
  // After the clocks and before the resolver: it stops after the resolver's handle is gone (whose name server
  // sockets live on it) and before the clocks its lookups may still be unwinding on.
  std::unique_ptr<base::async::Runtime> rt = base::async::testing::make_runtime(2);
  pemu_dns::DnsResolver resolver = pemu_dns::DnsResolver::builder()
                                       .use_system_config(false)
                                       .fallback_mode(std::nullopt)
                                       .nameservers({pemu_dns::NameserverConfig{dns->addr()}})
                                       .clock(dns_clock)
                                       .build();
  std::mutex mu;
  std::vector<HeAttempt> attempts;  // guarded by mu

  std::vector<HeAttempt> seen() {
    std::lock_guard l(mu);
    return attempts;
  }

  // The resolver's lookups end on their own after the dial dropped its address stream; each holds a deadline
  // on dns_clock until it has. Waiting for them (a bounded wait, not a measurement) lets the run time stop with
  // nothing of theirs in flight.
  void TearDown() override {
    for (int i = 0; i < 10'000 && dns_clock.sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(clock.sleepers(), 0u) << "the dial left a timer behind";
  }

  static asio::awaitable<HeOutcome> he_dial(HappyEyeballs* t, std::string url_text, std::optional<std::uint16_t> port,
                                            bool prefer_ipv6) {
    auto url = base::url::Url::parse(url_text).value();
    HappyEyeballsOptions o;
    o.clock = &t->clock;
    o.on_attempt = [t](const pemu_base::SocketAddr& a) {
      std::lock_guard l(t->mu);
      t->attempts.push_back({a.to_string(), t->clock.now() - t->start});
    };
    auto dialled = dial_happy_eyeballs(t->resolver, url, port, prefer_ipv6, std::move(o));
    auto r = co_await std::move(dialled);
    HeOutcome out;
    if (r) {
      std::error_code ec;
      const auto ep = r->remote_endpoint(ec);
      out.peer = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                      : ep.address().to_string() + ":" + std::to_string(ep.port());
    } else {
      out.kind = r.error().kind();
      out.error = r.error().to_string();
      out.io = r.error().io_error;
      if (auto* d = r.error().dns_error()) out.dns = d->kind();
    }
    co_return out;
  }

  static asio::awaitable<void> he_fulfil(HappyEyeballs* t, std::string url, std::optional<std::uint16_t> port,
                                         bool prefer_ipv6, std::shared_ptr<std::promise<HeOutcome>> p) {
    auto d = he_dial(t, std::move(url), port, prefer_ipv6);
    p->set_value(co_await std::move(d));
  }

  std::future<HeOutcome> start_dial(std::string url, std::optional<std::uint16_t> port, bool prefer_ipv6) {
    auto p = std::make_shared<std::promise<HeOutcome>>();
    auto f = p->get_future();
    rt->spawn(he_fulfil(this, std::move(url), port, prefer_ipv6, p));
    return f;
  }
};

bool have_ipv6_loopback() {
  HeSocket s(true, 0, true);
  return s.fd >= 0;
}

TEST(HappyEyeballsOrder, PopFamilyAlternatesFromThePreference) {
  const auto a = pemu_base::IpAddr::v4_of({10, 0, 0, 1});
  const auto b = pemu_base::IpAddr::v4_of({10, 0, 0, 2});
  pemu_base::IpAddr c{true, {}};
  c.ip[15] = 1;
  std::deque<pemu_base::IpAddr> q = {a, b, c};
  IpFamily f = IpFamily::V6;
  EXPECT_EQ(pop_family(q, f), c);
  EXPECT_EQ(f, IpFamily::V4);
  EXPECT_EQ(pop_family(q, f), a);
  EXPECT_EQ(f, IpFamily::V6);
  EXPECT_EQ(pop_family(q, f), b);  // no IPv6 left: the queue's first
  EXPECT_EQ(f, IpFamily::V4);
  EXPECT_EQ(pop_family(q, f), std::nullopt);
  EXPECT_EQ(f, IpFamily::V4);  // an empty queue leaves the preference alone
}

TEST(HappyEyeballsOrder, DialErrorTexts) {
  struct Case {
    DialError e;
    std::string text;
  };
  const Case cases[] = {
      {DialError(DialError::InvalidTargetPort), "Invalid target port"},
      {DialError::dns(pemu_dns::DnsError(pemu_dns::DnsErrorKind::NoResponse)), "No response"},
      {DialError::io(std::make_error_code(std::errc::connection_refused)), "Connection refused"},
      {DialError::timeout(kAttemptTimeout), "deadline has elapsed"},
      {DialError::invalid_url("ws://"), "Invalid URL: ws://"},
      {DialError::proxy_connect_invalid_status(407), "Failed proxy connection: 407"},
      {DialError::proxy_invalid_url("http://"), "Invalid Proxy URL http://"},
      {DialError::proxy_connect(base::AnyError("eof")), "failed to establish proxy connection: eof"},
      {DialError::proxy_invalid_tls_servername("a b"), "Invalid proxy TLS servername: a b"},
      {DialError(DialError::ProxyInvalidTargetPort), "Invalid proxy target port"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST_F(HappyEyeballs, LateIpv6AnswerIsTriedFirstWhenPreferred) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  HeSocket v6(true, 0, true);
  ASSERT_GE(v6.fd, 0);
  HeSocket v4(false, v6.port, true);
  ASSERT_GE(v4.fd, 0) << "the IPv6 listener's port is taken on IPv4";
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  dns->set("relay.test", 1, {Answer::v4({{127, 0, 0, 1}})});
  dns->set("relay.test", 28, {Answer::v6({one}).after(20ms)});
  auto f = start_dial("http://relay.test/", v6.port, true);
  const HeOutcome out = f.get();  // the clock never moves: the IPv4 address waits for the IPv6 answer
  EXPECT_EQ(out.peer, "[::1]:" + std::to_string(v6.port)) << out.error;
  const auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].addr, "[::1]:" + std::to_string(v6.port));
  EXPECT_EQ(s[0].at, 0ms);
}

TEST_F(HappyEyeballs, OtherFamilyWaitsFiftyMillisecondsForThePreferredOne) {
  HeSocket v4(false, 0, true);
  ASSERT_GE(v4.fd, 0);
  dns->set("relay.test", 1, {Answer::v4({{127, 0, 0, 1}})});
  dns->set("relay.test", 28, {Answer::silence()});
  auto f = start_dial("http://relay.test/", v4.port, true);
  clock.wait_for_sleepers(1);  // the IPv4 answer has armed the wait
  EXPECT_TRUE(seen().empty());
  clock.advance(49ms);
  EXPECT_TRUE(seen().empty());
  clock.advance(1ms);
  const HeOutcome out = f.get();
  EXPECT_EQ(out.peer, "127.0.0.1:" + std::to_string(v4.port)) << out.error;
  const auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].at, 50ms);
}

TEST_F(HappyEyeballs, RefusingAddressesAreTriedBackToBack) {
  HeSocket reserved(false, 0, false);  // bound, not listening: every loopback address refuses this port
  ASSERT_GE(reserved.fd, 0);
  dns->set("relay.test", 1, {Answer::v4({{127, 0, 0, 1}, {127, 0, 0, 2}, {127, 0, 0, 3}})});
  dns->set("relay.test", 28, {Answer::none()});
  auto f = start_dial("http://relay.test/", reserved.port, false);
  const HeOutcome out = f.get();  // the clock never moves: no attempt waited for the stagger
  EXPECT_EQ(out.kind, DialErrorKind::Io) << out.error;
  EXPECT_EQ(out.io.value(), ECONNREFUSED) << out.error;
  const auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  const std::string p = ":" + std::to_string(reserved.port);
  EXPECT_EQ(s[0].addr, "127.0.0.1" + p);
  EXPECT_EQ(s[1].addr, "127.0.0.2" + p);
  EXPECT_EQ(s[2].addr, "127.0.0.3" + p);
  for (const auto& a : s) EXPECT_EQ(a.at, 0ms) << a.addr;
}

TEST_F(HappyEyeballs, NoAddressIsNoResponse) {
  dns->set("relay.test", 1, {Answer::none()});
  dns->set("relay.test", 28, {Answer::none()});
  const HeOutcome out = start_dial("http://relay.test/", 80, true).get();
  EXPECT_EQ(out.kind, DialErrorKind::Dns);
  EXPECT_EQ(out.dns, pemu_dns::DnsErrorKind::NoResponse);
  EXPECT_EQ(out.error, "No response");
  EXPECT_TRUE(seen().empty());
}

TEST_F(HappyEyeballs, NoPortFailsBeforeAnyLookup) {
  dns->set("relay.test", 1, {Answer::v4({{127, 0, 0, 1}})});
  const HeOutcome out = start_dial("http://relay.test/", std::nullopt, false).get();
  EXPECT_EQ(out.kind, DialErrorKind::InvalidTargetPort);
  EXPECT_EQ(dns->total_queries(), 0u);
}

TEST_F(HappyEyeballs, LookupFailureIsTheResult) {
  dns->set("relay.test", 1, {Answer::nxdomain()});
  dns->set("relay.test", 28, {Answer::nxdomain()});
  const HeOutcome out = start_dial("http://relay.test/", 80, false).get();
  EXPECT_EQ(out.kind, DialErrorKind::Dns);
  EXPECT_EQ(out.dns, pemu_dns::DnsErrorKind::ResolveBoth) << out.error;
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace pemu::relay::client
