/*
 * Builds network namespaces by running `ip`, `nft` and `sysctl` as child processes, and starts
 * test programs inside them. The setup calls of Rig go through step(), which passes the command to
 * run() and turns into a no-op after the first failure, so a test can issue its whole setup and
 * check failed() once. Child talks to its process over two pipes and keeps unread output in a
 * buffer between calls. FastClock maps its own time onto the steady clock, and child_clock() picks
 * between the two from the environment.
 */
#include "pemu/testing/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace pemu::testing::netns {

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The pointers refer to the strings in `v`, so `v` must outlive the result and stay unmodified.
// The final nullptr is the terminator that the spawn call needs.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int run(const std::vector<std::string>& args, std::optional<std::string_view> input) {
  std::vector<std::string> copy = args;
  auto argv = c_strings(copy);
  int in[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of the child. Were the write end inherited,
  // the child would hold its own input open and never see its end. The duplicate on descriptor 0
  // does not carry the flag.
  if (input && ::pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (input) {
    ::close(in[0]);
    if (rc == 0) {
      std::string_view rest = *input;
      while (!rest.empty()) {
        // A write may take only part of the data, so the loop drops what was accepted and offers
        // the rest.
        const ssize_t n = ::write(in[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(in[1]);
  }
  // The pipe's write end is closed by now, so a command that reads its input to the end can finish
  // before waitpid blocks on it.
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A command killed by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> unavailable() {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  if (run({"ip", "-V"}) != 0) return "needs `ip` (iproute2) to create network namespaces";
  if (run({"nft", "--version"}) != 0) return "needs `nft` (nftables) for the namespaces' rules";
  // Root alone is not proof, as a container may still refuse namespaces, so one is really created
  // and removed. The pid keeps parallel test processes from colliding.
  const std::string probe = "dcprobe-" + std::to_string(::getpid());
  if (run({"ip", "netns", "add", probe}) != 0) return "cannot create network namespaces here";
  (void)run({"ip", "netns", "del", probe});
  return std::nullopt;
}

std::string self_path() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length comes from its return value.
  return std::string(self, static_cast<std::size_t>(n));
}

Rig::Rig(std::string tag) : tag_(std::move(tag)) {}

Rig::~Rig() {
  // Calls run() rather than step(), so that cleanup also happens after a failed step.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) (void)run({"ip", "netns", "del", *it});
}

void Rig::step(const std::vector<std::string>& args, std::optional<std::string_view> input) {
  if (!failed_.empty()) return;
  if (run(args, input) != 0) failed_ = "`" + joined(args) + "` failed";
}

std::string Rig::add_namespace(const std::string& name) {
  const std::string full = tag_ + "-" + std::to_string(::getpid()) + "-" + name;
  if (!failed_.empty()) return full;
  step({"ip", "netns", "add", full});
  // Recorded only if the add succeeded, so the destructor deletes just what this rig created. The
  // name is returned either way, and later steps with it do nothing after a failure.
  if (failed_.empty()) namespaces_.push_back(full);
  step({"ip", "-n", full, "link", "set", "lo", "up"});
  return full;
}

std::string Rig::ifname(const std::string& role) const {
  // At most 6 + 4 + 4 = 14 characters, within Linux's limit of 15. Tag "natpunch", role "uplink"
  // and pid 123456 give "natpunupli3456". Roles in one rig must differ in their first four
  // characters.
  return tag_.substr(0, 6) + role.substr(0, 4) + std::to_string(::getpid() % 10000);
}

void Rig::veth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b, const std::string& if_b) {
  step({"ip", "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b, "netns", ns_b});
  step({"ip", "-n", ns_a, "link", "set", if_a, "up"});
  step({"ip", "-n", ns_b, "link", "set", if_b, "up"});
}

void Rig::address(const std::string& ns, const std::string& ifname, const std::string& cidr) {
  const bool v6 = cidr.find(':') != std::string::npos;
  if (v6) {
    // Without nodad an IPv6 address stays tentative during duplicate address detection, and a
    // program started right away could not bind to it.
    step({"ip", "-n", ns, "-6", "addr", "add", cidr, "dev", ifname, "nodad"});
  } else {
    step({"ip", "-n", ns, "addr", "add", cidr, "dev", ifname});
  }
}

void Rig::route(const std::string& ns, const std::vector<std::string>& args) {
  bool v6 = false;
  for (const auto& a : args) v6 = v6 || a.find(':') != std::string::npos;
  std::vector<std::string> cmd = {"ip", "-n", ns};
  if (v6) cmd.push_back("-6");
  cmd.insert(cmd.end(), {"route", "add"});
  cmd.insert(cmd.end(), args.begin(), args.end());
  step(cmd);
}

void Rig::forwarding(const std::string& ns) {
  step({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  step({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"});
}

void Rig::nft(const std::string& ns, const std::string& ruleset) {
  step({"ip", "netns", "exec", ns, "nft", "-f", "-"}, ruleset);
}

Child::Child(const std::string& ns, std::vector<std::string> argv, std::vector<std::string> env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // The caller's variables come first and the inherited ones after them, so a lookup that takes
  // the first match, as glibc's getenv does, sees the caller's value.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  auto envp = c_strings(env);
  if (!argv.empty() && argv[0] == "self") argv[0] = self_path();
  std::vector<std::string> args = {"ip", "netns", "exec", ns};
  args.insert(args.end(), argv.begin(), argv.end());
  auto cargs = c_strings(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // `ip netns exec` replaces itself with the program, so pid_ is the program's own pid and kill
  // and waitpid reach it. Standard error is not redirected.
  if (::posix_spawnp(&pid_, "ip", &fa, nullptr, cargs.data(), envp.data()) != 0) pid_ = 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // Only the parent's ends remain open here, so reading the output reports its end once the
  // child's side is closed.
  stdin_ = in[1];
  stdout_ = out[0];
}

Child::~Child() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) ::close(stdout_);
}

// Lines that do not match are discarded, so calls must ask for prefixes in the order they are
// printed. With "a\nready 5\nx" buffered, the prefix "ready " returns "5" and leaves "x". The
// bound applies to each wait for more output, not to the whole call.
std::optional<std::string> Child::line_after(std::string_view prefix, std::chrono::milliseconds bound) {
  for (;;) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
      continue;
    }
    if (stdout_ < 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

int Child::finish() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  int status = 0;
  // Clearing pid_ before the wait keeps the destructor from signalling a reaped pid, and makes a
  // second call return -1.
  const pid_t pid = std::exchange(pid_, 0);
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

FastClock::FastClock(unsigned factor)
    : factor_(factor == 0 ? 1 : factor), origin_(base::async::steady_clock().now()) {}

base::async::TimePoint FastClock::now() const {
  return origin_ + (base::async::steady_clock().now() - origin_) * factor_;
}

// The inverse of now(): with factor 10, 3 s of real time read as origin + 30 s, and a deadline of
// origin + 30 s maps back to origin + 3 s. Deadlines at or before the origin are already past and
// map to the origin.
base::async::TimePoint FastClock::real(base::async::TimePoint deadline) const {
  if (deadline <= origin_) return origin_;
  return origin_ + (deadline - origin_) / factor_;
}

asio::awaitable<void> FastClock::sleep_until(base::async::TimePoint deadline) {
  return base::async::steady_clock().sleep_until(real(deadline));
}

base::async::Clock::TimerId FastClock::call_at(base::async::TimePoint deadline, std::move_only_function<void()> fire) {
  return base::async::steady_clock().call_at(real(deadline), std::move(fire));
}

// The id came from the steady clock in call_at(), so it can be passed back unchanged.
void FastClock::cancel_call(TimerId id) { base::async::steady_clock().cancel_call(id); }

base::async::Clock& child_clock() {
  // Chosen once, at the first call; later changes to the environment have no effect. An unset or
  // non-numeric value yields 0, and 0 or 1 selects the steady clock.
  static base::async::Clock* clock = []() -> base::async::Clock* {
    const char* v = std::getenv(kClockSpeedupVar);
    const unsigned long factor = v ? std::strtoul(v, nullptr, 10) : 0;
    if (factor > 1) return new FastClock(static_cast<unsigned>(factor));  // lives as long as the process
    return &base::async::steady_clock();
  }();
  return *clock;
}

}  // namespace pemu::testing::netns
