// Dialling another machine: two network namespaces joined by a veth pair, each with a LAN address and its
// loopback; one side's process prints its ticket, the other's dials from that text as a user pastes it. The
// ticket as printed, with a dead address first, and with loopback first (as a peer that published loopback beside
// its LAN address printed it). The LAN range sorts after 127/8 on purpose, as a home network's 192.168/16 does.
// The test re-runs its own binary as the two peers (TicketPeer.*, which run only when started that way). It needs
// root and `ip` to make the namespaces, and skips without them; nothing it sends leaves the namespaces.
#include "base/async/testing/async_test_util.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu_tickets/endpoint_ticket.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace pemu {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoleVar = "DC_TICKET_PEER";
constexpr const char* kTicketVar = "DC_TICKET_TEXT";
constexpr std::string_view kTicketLine = "ticket: ";
constexpr std::string_view kDialledLine = "dialled: ";
// A bound on every wait for a peer process, so that a lost peer fails the test instead of hanging it.
constexpr int kWatchdogMs = 120'000;

const char* role() {
  const char* r = std::getenv(kRoleVar);
  return r ? r : "";
}

// ---- The peers --------------------------------------------------------------------------------------------

Endpoint bind_default(base::async::Runtime& rt, std::uint8_t seed) {
  // The unspecified addresses of both families, as a user's endpoint binds: its addresses come from the
  // namespace's interfaces.
  auto ep = Minimal{}
                .apply(Builder::empty().secret_key(test_support::key(seed)))
                .connect_timeout(10s)
                .bind(rt.handle());
  if (!ep) {
    ADD_FAILURE() << ep.error().to_string();
    std::exit(2);
  }
  return std::move(*ep);
}

// Prints its ticket, serves one-byte echoes until its standard input ends.
TEST(TicketPeer, Serve) {
  if (std::string_view(role()) != "serve") GTEST_SKIP() << "runs only as the serving peer of the namespace tests";
  auto rt = base::async::testing::make_runtime(2);
  Endpoint ep = bind_default(*rt, 81);
  auto handler = std::make_shared<test_support::EchoHandler>();
  Router router = Router::builder(ep).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  std::printf("%s%s\n", std::string(kTicketLine).c_str(), tickets::EndpointTicket(ep.addr()).to_string().c_str());
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
}

// Dials the ticket text it was given, echoes one byte, and says which address carried the connection.
TEST(TicketPeer, Dial) {
  if (std::string_view(role()) != "dial") GTEST_SKIP() << "runs only as the dialling peer of the namespace tests";
  const char* text = std::getenv(kTicketVar);
  ASSERT_NE(text, nullptr);
  auto ticket = tickets::EndpointTicket::from_str(text);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().to_string();
  auto rt = base::async::testing::make_runtime(2);
  Endpoint ep = bind_default(*rt, 82);
  const auto to = ticket->endpoint_addr();
  auto echoed = rt->block_on(test_support::echo_once(ep, to, "echo/1", 7));
  std::string line(kDialledLine);
  if (!echoed) {
    line += "error " + echoed.error();
  } else {
    const auto path = ep.selected_path(to.id());
    line += "ok " + (path ? path->to_string() : std::string("none"));
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  rt->block_on(ep.close());
}

// ---- The test's side: namespaces and peer processes ----------------------------------------------------------

// Runs a command to its end, its output discarded; its exit status (-1 when it could not start).
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces joined by a veth pair: a at 192.168.201.10/24, b at 192.168.201.20/24, loopback up in both.
// Removed (with the pair) when the object goes.
class TwoNamespaces {
 public:
  TwoNamespaces() {
    const std::string tag = std::to_string(::getpid());
    a_ = "dcnsa" + tag;
    b_ = "dcnsb" + tag;
    const std::string va = "dcva" + tag, vb = "dcvb" + tag;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", a_},
        {"ip", "netns", "add", b_},
        {"ip", "link", "add", va, "netns", a_, "type", "veth", "peer", "name", vb, "netns", b_},
        {"ip", "-n", a_, "addr", "add", "192.168.201.10/24", "dev", va},
        {"ip", "-n", b_, "addr", "add", "192.168.201.20/24", "dev", vb},
        {"ip", "-n", a_, "link", "set", "lo", "up"},
        {"ip", "-n", b_, "link", "set", "lo", "up"},
        {"ip", "-n", a_, "link", "set", va, "up"},
        {"ip", "-n", b_, "link", "set", vb, "up"},
    };
    for (const auto& s : steps) {
      if (run(s) != 0) {
        failed_ = "`";
        for (const auto& w : s) failed_ += w + (&w == &s.back() ? "" : " ");
        failed_ += "` failed";
        return;
      }
    }
  }
  ~TwoNamespaces() {
    (void)run({"ip", "netns", "del", a_});
    (void)run({"ip", "netns", "del", b_});
  }
  const std::string& failed() const { return failed_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_, failed_;
};

// A peer process: this binary run as one TicketPeer test inside a namespace, its standard input and output
// piped to the test. Killed when the object goes, unless it ended.
class Peer {
 public:
  Peer(const std::string& ns, const std::string& test, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    const std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> args = {"ip", "netns", "exec", ns, self, filter};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (::posix_spawnp(&pid_, "ip", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Peer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The rest of the first output line that starts with `prefix`; nullopt when the output ends first or the
  // watchdog runs out.
  std::optional<std::string> line_after(std::string_view prefix) {
    for (;;) {
      const auto nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        continue;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, kWatchdogMs) != 1) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Closes its standard input (a serving peer then ends) and waits for its exit status.
  int finish() {
    ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    const pid_t pid = std::exchange(pid_, 0);
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

TEST(TwoNamespaces, OneSideDialsTheTicketTheOtherPrinted) {
  if (*role() != 0) GTEST_SKIP() << "a peer process runs only its own part";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  if (run({"ip", "-V"}) != 0) GTEST_SKIP() << "needs `ip` (iproute2) to create network namespaces";
  TwoNamespaces ns;
  if (!ns.failed().empty()) GTEST_SKIP() << "cannot create the namespaces here: " << ns.failed();

  Peer server(ns.b(), "TicketPeer.Serve", {std::string(kRoleVar) + "=serve"});
  ASSERT_TRUE(server.started());
  const auto printed = server.line_after(kTicketLine);
  ASSERT_TRUE(printed.has_value()) << "the serving peer printed no ticket";
  auto ticket = tickets::EndpointTicket::from_str(*printed);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().to_string();
  const auto& served = ticket->endpoint_addr();
  // Beside its LAN address, the server's loopback is not published.
  const auto ips = served.ip_addrs();
  ASSERT_EQ(ips.size(), 1u) << *printed;
  const std::string lan = ips[0].to_string();
  ASSERT_TRUE(lan.starts_with("192.168.201.20:")) << lan;
  const std::uint16_t port = ips[0].port;

  const struct {
    const char* name;
    std::vector<pemu_base::SocketAddr> extra;  // added to the printed ticket
  } cases[] = {
      {"as printed", {}},
      // Nothing answers at .5 on the link: its datagrams go nowhere.
      {"a dead address first", {pemu_base::SocketAddr::v4_of({192, 168, 201, 5}, port)}},
      {"loopback first", {pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, port)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pemu_base::EndpointAddr addr = served;
    for (const auto& e : c.extra) addr = std::move(addr).with_ip_addr(e);
    if (!c.extra.empty()) {
      ASSERT_EQ(addr.ip_addrs().front(), c.extra.front());
    }
    const std::string text = tickets::EndpointTicket(addr).to_string();
    Peer dialler(ns.a(), "TicketPeer.Dial", {std::string(kRoleVar) + "=dial", std::string(kTicketVar) + "=" + text});
    ASSERT_TRUE(dialler.started());
    const auto said = dialler.line_after(kDialledLine);
    ASSERT_TRUE(said.has_value()) << "the dialling peer said nothing";
    EXPECT_EQ(*said, "ok " + lan);
    EXPECT_EQ(dialler.finish(), 0);
  }
  EXPECT_EQ(server.finish(), 0);
}

}  // namespace
}  // namespace pemu
