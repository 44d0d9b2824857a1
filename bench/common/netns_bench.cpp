/*
 * Builds network namespaces with the `ip` command and moves threads into them. Names recorded in
 * g_namespaces by add_namespace are the ones remove_namespaces deletes, and check goes through
 * that same list before it aborts. A bench asks unavailable() first, then adds its namespaces,
 * then enters them by name.
 */
#include "netns_bench.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench::netns {

namespace {
std::string g_name = "bench";
std::vector<std::string> g_namespaces;
}  // namespace

void set_name(std::string name) { g_name = std::move(name); }

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string in(const std::string& ns) { return "ip netns exec " + ns + " "; }

bool add_namespace(const std::string& ns) {
  if (!sh("ip netns add " + ns)) return false;
  // Recorded before the loopback step, so a namespace whose loopback fails to come up is still
  // removed later.
  g_namespaces.push_back(ns);
  return sh(in(ns) + "ip link set lo up");
}

void remove_namespaces() {
  for (const auto& ns : g_namespaces) (void)sh("ip netns del " + ns);
  g_namespaces.clear();
}

std::string unavailable() {
  if (::geteuid() != 0) return "needs root (network namespaces, veth links, nft)";
  if (!sh("ip -V") || !sh("nft -v")) return "needs `ip` and `nft`";
  // The process id keeps the probes of two simultaneous runs from colliding.
  const std::string probe = "dcbench-probe-" + std::to_string(::getpid());
  if (!sh("ip netns add " + probe)) return "network namespaces could not be made";
  (void)sh("ip netns del " + probe);
  return "";
}

void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %.*s\n", g_name.c_str(), static_cast<int>(what.size()), what.data());
  remove_namespaces();
  // abort() runs no destructors or exit handlers, hence the removal just before it.
  std::abort();
}

std::array<std::uint8_t, 32> seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> s;
  s.fill(n);
  return s;
}

bool enter(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves the calling thread alone, which is why in_ns gives each body a thread of its own.
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<base::async::Runtime> runtime_in(const std::string& ns, const char* name) {
  std::unique_ptr<base::async::Runtime> rt;
  // New threads inherit the network namespace of their creator, so the run time has to be built in
  // here.
  in_ns(ns, [&] {
    auto r = base::async::Runtime::multi_thread({.name = name, .worker_threads = 2});
    if (r) rt = std::move(*r);
  });
  check(rt != nullptr, "run time");
  return rt;
}

}  // namespace bench::netns
