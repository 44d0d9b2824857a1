// The network-namespace rig of NAT tests: namespaces named after the test and its pid, veth pairs, addresses,
// routes, forwarding and nft rulesets, and children (the test binary run again as one of its roles, or a
// fixture program) started inside a namespace with their output piped back. Everything the rig made is removed
// when it goes, however the test ends (a test that throws or fails an assertion included).
//
// Found on the machines these tests run on: the kernel may lack netem and dummy interfaces, so links are veth
// pairs, loss is nft "numgen random" and latency a fixture's own delay. A NAT router must drop unsolicited inbound
// traffic ("iifname uplink ct state new drop" in input and forward), or an early probe's conntrack entry takes
// the mapped port; the middle namespace must forward; "masquerade" keeps ports, "masquerade fully-random" does
// not. Addresses come from 198.18.0.0/15 and 2001:db8::/32, and no route leaves the namespaces.
#pragma once

#include "base/async/clock.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::testing::netns {

// Why the rig cannot run here (not root, `ip` or `nft` missing, namespaces refused); nullopt when it can. Tests
// skip with this text.
std::optional<std::string> unavailable();

// Runs a command to its end with its output discarded (its standard input from `input` when given); its exit
// status, -1 when it could not start.
int run(const std::vector<std::string>& args, std::optional<std::string_view> input = std::nullopt);

class Rig {
 public:
  // `tag`: a short name of the test (letters and digits; the first 6 are used in interface names).
  explicit Rig(std::string tag);
  ~Rig();  // deletes every namespace it added (their veth ends go with them)
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Each step records the first failure and does nothing after one (see failed()).
  // A namespace "<tag>-<pid>-<name>" with its loopback up; its full name.
  std::string add_namespace(const std::string& name);
  // A veth pair between two namespaces (full names) with the given interface names, both ends up.
  void veth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b, const std::string& if_b);
  void address(const std::string& ns, const std::string& ifname, const std::string& cidr);
  // `ip route add <args...>` in `ns` (IPv6 when an argument holds ':').
  void route(const std::string& ns, const std::vector<std::string>& args);
  // IPv4 and IPv6 forwarding on in `ns`.
  void forwarding(const std::string& ns);
  // Loads `ruleset` (nft's file syntax) in `ns`.
  void nft(const std::string& ns, const std::string& ruleset);

  // The first step that failed, as the command it ran; empty while all went well.
  const std::string& failed() const { return failed_; }
  // An interface name unique to this rig: "<tag prefix><n><pid mod 10^4>" (at most 15 bytes).
  std::string ifname(const std::string& role) const;

 private:
  void step(const std::vector<std::string>& args, std::optional<std::string_view> input = std::nullopt);
  std::string tag_;
  std::vector<std::string> namespaces_;
  std::string failed_;
};

// A child process inside a namespace: `argv` (argv[0] "self" means this test binary) with extra environment,
// its standard output piped to the test. Killed (SIGKILL) and reaped when the object goes unless it ended.
class Child {
 public:
  Child(const std::string& ns, std::vector<std::string> argv, std::vector<std::string> env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // The rest of the first output line starting with `prefix`; nullopt when the output ends first or `bound`
  // passes (a bound on a lost child, not a timing check).
  std::optional<std::string> line_after(std::string_view prefix,
                                        std::chrono::milliseconds bound = std::chrono::minutes(2));
  // Closes its standard input and waits for its exit status.
  int finish();

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
};

// This test binary's path.
std::string self_path();

// A clock that runs `factor` times faster than the steady clock from the moment it is made: a child whose
// periods (keep-alives, report intervals) would make a test long runs on it. Its sleeps and calls wait the real
// time scaled down.
class FastClock final : public base::async::Clock {
 public:
  explicit FastClock(unsigned factor);
  base::async::TimePoint now() const override;
  asio::awaitable<void> sleep_until(base::async::TimePoint deadline) override;
  TimerId call_at(base::async::TimePoint deadline, std::move_only_function<void()> fire) override;
  void cancel_call(TimerId id) override;
  unsigned factor() const { return factor_; }

 private:
  base::async::TimePoint real(base::async::TimePoint deadline) const;
  unsigned factor_;
  base::async::TimePoint origin_;
};

// The environment variable through which a test gives its children their clock's speed-up.
inline constexpr const char* kClockSpeedupVar = "DC_TEST_CLOCK_SPEEDUP";
// The clock of a child: a FastClock when the test set kClockSpeedupVar (a factor above 1), the steady clock
// otherwise.
base::async::Clock& child_clock();

}  // namespace pemu::testing::netns
