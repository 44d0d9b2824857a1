// The happy-eyeballs dial's attempt limit against SYNs that are dropped, not refused: this binary re-runs itself
// in a network namespace of its own (`unshare --net`), brings its loopback up and adds an nftables rule that drops
// every SYN to 127.0.0.2. It needs root, `unshare` and `nft`, and skips without them; nothing leaves the namespace,
// which goes with the child.
#include "pemu_relay/client/happy_eyeballs.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/url.hpp"
#include "fixture_dns.hpp"
#include "pemu_dns/resolver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

// Two layers share this binary. The test at the end checks privileges and tools, then starts the
// binary again under `unshare --net` with kHeNsRole set; the fixture tests run only in that child,
// and the parent judges them by exit status and gtest's summary. In the child, each dial is a
// coroutine on the runtime that hands its outcome back through a promise, while the test thread
// moves a manual clock by hand. Attempts are logged under a mutex, since the dial and the test run
// on different threads.
extern char** environ;

namespace pemu::relay::client {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeNsRole = "DC_HE_NETNS_CHILD";

// Gates both ways: the fixture skips when this is false, and the launching test skips when it is
// true, so a child never starts a further child.
bool he_ns_child() {
  const char* r = std::getenv(kHeNsRole);
  return r && std::string_view(r) == "1";
}

// Runs a command to its end; its exit status (-1 when it could not start). Output goes to `out` when given.
int he_ns_run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
              std::string* out = nullptr) {
  // The extra entries go first because getenv gives the first match, so they win over an inherited
  // variable of the same name.
  std::vector<std::string> env = extra_env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Pointers are taken only once `env` is complete; a later growth would move the strings and
  // leave these dangling.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  // Both ends close on exec, so the child keeps only the dup2 copies that serve as its stdout and
  // stderr.
  if (out && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) {
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or the read loop would never see end of file after the
  // child exits.
  if (out) ::close(pipefd[1]);
  if (rc != 0) {
    if (out) ::close(pipefd[0]);
    return -1;
  }
  // Output is drained before waitpid: a child that fills the pipe blocks in write, and waiting for
  // its exit first would hang both.
  if (out) {
    char buf[4096];
    for (;;) {
      pollfd p{pipefd[0], POLLIN, 0};
      if (::poll(&p, 1, 120'000) != 1) break;  // a watchdog against a lost child, not a measurement
      const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n <= 0) break;
      out->append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal also gives -1, so callers comparing with 0 treat it as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct HeNsListener {
  int fd = -1;
  std::uint16_t port = 0;
  HeNsListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return;
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~HeNsListener() {
    if (fd >= 0) ::close(fd);
  }
};

// `peer` is set when the dial connected, `kind` and `error` when it failed; the other side stays
// empty.
struct HeNsOutcome {
  std::string peer;
  std::optional<DialErrorKind> kind;
  std::string error;
};

struct HeNsAttempt {
  std::string addr;
  base::async::Duration at;
};

// The child's side: the namespace is already its own.
struct HappyEyeballsNetnsChild : ::testing::Test {
  base::async::ManualClock clock;
  base::async::ManualClock dns_clock;
  const base::async::TimePoint start = clock.now();
  std::mutex mu;
  std::vector<HeNsAttempt> attempts;  // guarded by mu
  // Last, so that it stops first: lookups may still be unwinding on it, with the clocks above.
  std::unique_ptr<base::async::Runtime> rt;

  // The skip comes before any command, so a run outside the child never touches the machine's own
  // network setup. `rt` then stays null, and TearDown does not use it.
  void SetUp() override {
    if (!he_ns_child()) GTEST_SKIP() << "runs only inside the namespace HappyEyeballsNetns makes";
    // A new network namespace starts with its loopback down, and without it no 127.x address can
    // be reached.
    ASSERT_EQ(he_ns_run({"ip", "link", "set", "lo", "up"}), 0);
    // SetUp runs once per test in the same namespace. `nft add` accepts a table or chain that
    // exists already, and a second copy of the rule changes nothing.
    ASSERT_EQ(he_ns_run({"nft", "add table inet dc_he"}), 0);
    ASSERT_EQ(he_ns_run({"nft", "add chain inet dc_he out { type filter hook output priority 0 ; policy accept ; }"}), 0);
    ASSERT_EQ(he_ns_run({"nft", "add rule inet dc_he out ip daddr 127.0.0.2 tcp flags syn drop"}), 0);
    rt = base::async::testing::make_runtime(2);
  }

  void TearDown() override {
    for (int i = 0; i < 10'000 && dns_clock.sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
  }

  std::vector<HeNsAttempt> seen() {
    std::lock_guard l(mu);
    return attempts;
  }

  // The parameters are taken by value so that they live in the coroutine frame; start_dial has
  // returned long before the dial ends.
  static asio::awaitable<void> he_ns_dial(HappyEyeballsNetnsChild* t, pemu_dns::DnsResolver resolver,
                                          std::string url_text, std::uint16_t port,
                                          std::shared_ptr<std::promise<HeNsOutcome>> p) {
    auto url = base::url::Url::parse(url_text).value();
    HappyEyeballsOptions o;
    o.clock = &t->clock;
    o.on_attempt = [t](const pemu_base::SocketAddr& a) {
      std::lock_guard l(t->mu);
      t->attempts.push_back({a.to_string(), t->clock.now() - t->start});
    };
    auto dialled = dial_happy_eyeballs(resolver, url, port, false, std::move(o));
    auto r = co_await std::move(dialled);
    HeNsOutcome out;
    if (r) {
      std::error_code ec;
      const auto ep = r->remote_endpoint(ec);
      out.peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    } else {
      out.kind = r.error().kind();
      out.error = r.error().to_string();
    }
    p->set_value(std::move(out));
  }

  std::future<HeNsOutcome> start_dial(pemu_dns::DnsResolver resolver, std::string url, std::uint16_t port) {
    auto p = std::make_shared<std::promise<HeNsOutcome>>();
    auto f = p->get_future();
    rt->spawn(he_ns_dial(this, std::move(resolver), std::move(url), port, p));
    return f;
  }
};

TEST_F(HappyEyeballsNetnsChild, UnansweredAttemptEndsAtTheLimit) {
  const auto resolver = pemu_dns::DnsResolver::builder().use_system_config(false).fallback_mode(std::nullopt).clock(dns_clock).build();
  auto f = start_dial(resolver, "http://127.0.0.2:4433/", 4433);
  clock.wait_for_sleepers(2);  // the attempt's limit and the stagger
  // 1499 ms is past the 250 ms stagger, but with a single address there is nothing more to start,
  // so only the attempt limit can end the dial.
  clock.advance(kAttemptTimeout - 1ms);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "the dropped SYN got an answer";
  clock.advance(1ms);
  const auto out = f.get();
  EXPECT_EQ(out.kind, DialErrorKind::Timeout) << out.peer << out.error;
  EXPECT_EQ(out.error, "deadline has elapsed");
  const auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].addr, "127.0.0.2:4433");
}

TEST_F(HappyEyeballsNetnsChild, LaterAttemptThatConnectsWins) {
  HeNsListener listener;
  ASSERT_NE(listener.port, 0);
  auto dns = fixture_dns::Server::start("127.0.0.1", 0).value();
  dns->set("relay.test", 1, {fixture_dns::Answer::v4({{127, 0, 0, 2}, {127, 0, 0, 1}})});
  dns->set("relay.test", 28, {fixture_dns::Answer::none()});
  const auto resolver = pemu_dns::DnsResolver::builder()
                            .use_system_config(false)
                            .fallback_mode(std::nullopt)
                            .nameservers({pemu_dns::NameserverConfig{dns->addr()}})
                            .clock(dns_clock)
                            .build();
  auto f = start_dial(resolver, "http://relay.test/", listener.port);
  // Both timers must be armed before the clock moves, or they would be set from the later time and
  // not fire.
  clock.wait_for_sleepers(2);  // the first attempt's limit and the stagger
  clock.advance(kAttemptStagger);
  const auto out = f.get();
  EXPECT_EQ(out.peer, "127.0.0.1:" + std::to_string(listener.port)) << out.error;
  const auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].addr, "127.0.0.2:" + std::to_string(listener.port));
  EXPECT_EQ(s[0].at, 0ms);
  EXPECT_EQ(s[1].at, kAttemptStagger);
}

TEST(HappyEyeballsNetns, AttemptLimitAgainstDroppedSyns) {
  if (he_ns_child()) GTEST_SKIP() << "the child runs only its own part";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and an nftables rule";
  if (he_ns_run({"unshare", "--version"}) != 0) GTEST_SKIP() << "needs `unshare` (util-linux)";
  if (he_ns_run({"nft", "--version"}) != 0) GTEST_SKIP() << "needs `nft` (nftables; scripts/install-deps.sh)";
  // Being root is not enough everywhere, a restricted container for example, so a namespace is
  // really created once as a trial.
  if (he_ns_run({"unshare", "--net", "true"}) != 0) GTEST_SKIP() << "cannot create a network namespace here";
  char self[4096];
  // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string out;
  const int rc = he_ns_run({"unshare", "--net", self, "--gtest_filter=HappyEyeballsNetnsChild.*"},
                           {std::string(kHeNsRole) + "=1"}, &out);
  EXPECT_EQ(rc, 0) << out;
  // Skipped tests also exit with 0, so the count proves that both really ran. It must change
  // whenever a test is added to or removed from the child fixture.
  EXPECT_NE(out.find("[  PASSED  ] 2 tests."), std::string::npos) << out;
}

}  // namespace
}  // namespace pemu::relay::client
