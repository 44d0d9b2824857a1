// bench-deps: pemu
// An address deleted (RTM_DELADDR, what "ip addr del" sends) in a network namespace of the bench's own: the time until
// the socket has handed the network-change notice to its remote map (the monitor's read, the major comparison, the
// rebind in place, the notice; the time the socket's actor notes as it hands it on) against a bare rtnetlink reader in
// the same namespace seeing the same deletion, in the same run: median latency. Also shown: when the remote-state
// actor's path ping that follows the notice arrives at a UDP peer on loopback. Needs root (the namespace and its veth
// link); says so and records nothing without it.
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/quic/udp/datagram_socket.hpp"
#include "pemu/quic/udp/udp_socket.hpp"
#include "pemu/socket/connection_paths.hpp"
#include "pemu/socket/netmon/monitor.hpp"
#include "pemu/socket/probe/path_probe.hpp"
#include "pemu/socket/socket.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "report.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 30;
constexpr int kSampled = 10;
constexpr const char* kIf = "dcbnc0";
constexpr const char* kPeerIf = "dcbnc1";
// 198.18.0.0/15: benchmark addresses that never leave the namespace.
constexpr std::array<std::uint8_t, 4> kStays{198, 18, 44, 1};
constexpr std::array<std::uint8_t, 4> kGoes{198, 18, 44, 3};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "netns_change_bench: %s\n", what);
    std::abort();
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Adds or deletes kGoes/24 on kIf through rtnetlink, as `ip addr add|del` does; waits for the kernel's answer.
bool change_addr(int nl, int ifindex, bool add) {
  struct {
    nlmsghdr h;
    ifaddrmsg a;
    char attrs[64];
  } req{};
  req.h.nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  req.h.nlmsg_seq = 1;
  req.a.ifa_family = AF_INET;
  req.a.ifa_prefixlen = 24;
  req.a.ifa_index = static_cast<unsigned>(ifindex);
  std::size_t len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(len));
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(rta), kGoes.data(), 4);
    len = NLMSG_ALIGN(len) + RTA_ALIGN(rta->rta_len);
  }
  req.h.nlmsg_len = static_cast<std::uint32_t>(len);
  if (::send(nl, &req, len, 0) != static_cast<ssize_t>(len)) return false;
  char buf[4096];
  const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return false;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (h->nlmsg_type != NLMSG_ERROR) return false;
  return reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0;
}

// The bare reader: an rtnetlink socket in the IPv4 address group; the time it read each deletion of kGoes.
struct BareReader {
  int fd = -1;
  std::atomic<std::int64_t> seen_ns{0};
  std::atomic<bool> stop{false};
  std::thread t;

  void start() {
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    check(fd >= 0, "bare reader socket");
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR;
    check(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bare reader bind");
    t = std::thread([this] {
      char buf[16384];
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        const std::int64_t at = now_ns();
        if (n <= 0) continue;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
          if (h->nlmsg_type != RTM_DELADDR) continue;
          auto* a = reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(h));
          int alen = static_cast<int>(IFA_PAYLOAD(h));
          for (auto* r = IFA_RTA(a); RTA_OK(r, alen); r = RTA_NEXT(r, alen))
            if (r->rta_type == IFA_LOCAL && std::memcmp(RTA_DATA(r), kGoes.data(), 4) == 0) seen_ns.store(at);
        }
      }
    });
  }
  ~BareReader() {
    stop.store(true);
    if (t.joinable()) t.join();
    if (fd >= 0) ::close(fd);
  }
};

// The remote's side of path 0: a UDP socket on loopback that answers the path's challenges with the connection's
// key, as a live remote does (a path nobody answers goes idle and is given up, and then no ping would come); the
// time of the first path ping since it was armed.
struct Peer {
  int fd = -1;
  std::uint16_t port = 0;
  pemu::socket::probe::ProbeKey key{};
  std::atomic<std::int64_t> first_ns{0};
  std::atomic<bool> stop{false};
  std::thread t;

  void start() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "peer socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "peer bind");
    socklen_t len = sizeof a;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0, "peer name");
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      pemu::socket::probe::ProbeTracker tracker(key, base::async::steady_clock());
      std::uint8_t buf[2048];
      while (!stop.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        const std::int64_t at = now_ns();
        const std::span<const std::uint8_t> datagram(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        // Only the actor's path pings count: nothing else may pass for the notice.
        if (n <= 0 || !pemu::socket::probe::is_probe(datagram)) continue;
        std::int64_t unset = 0;
        first_ns.compare_exchange_strong(unset, at);
        std::array<std::uint8_t, 4> ip;
        std::memcpy(ip.data(), &from.sin_addr.s_addr, 4);
        const auto source = pemu_base::SocketAddr::v4_of(ip, ntohs(from.sin_port));
        auto outcome = tracker.on_datagram(datagram, source);
        if (auto* reply = std::get_if<pemu::socket::probe::ProbeTracker::Reply>(&outcome))
          (void)::sendto(fd, reply->datagram.data(), reply->datagram.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         from_len);
      }
    });
  }
  ~Peer() {
    stop.store(true);
    if (t.joinable()) t.join();
    if (fd >= 0) ::close(fd);
  }
};

struct View final : pemu::socket::ConnectionView {
  pemu::quic::SocketAddr source;
  pemu::socket::probe::ProbeKey key{};
  std::uint64_t stable_id() const override { return 7; }
  bool client_side() const override { return true; }
  std::optional<std::chrono::nanoseconds> smoothed_rtt() const override { return std::chrono::milliseconds(1); }
  std::optional<pemu::quic::SocketAddr> last_source() const override { return source; }
  std::optional<pemu::socket::probe::ProbeKey> probe_key() const override { return key; }
};

asio::awaitable<void> drain_quic_side(pemu::quic::DatagramSocket& d) {
  std::vector<pemu::quic::Datagram> out;
  for (;;) {
    out.clear();
    if (!co_await d.recv(out, 32)) co_return;
  }
}

// Waits (bounded) until `done` holds. The figures are stamped by the threads measured, not here, so this thread
// looks only every millisecond: waking every few microseconds, it took the core from the very work it timed.
template <class F>
bool wait_for(F done, std::chrono::milliseconds bound = 10s) {
  const auto until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf(
        "netns_change_bench: skipped, needs root (a network namespace "
        "and a veth link of its own)\n");
    return 0;
  }
  // The whole process moves into a new namespace before any thread exists: every thread after it is there.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::printf("netns_change_bench: skipped, a network namespace could not be made\n");
    return 0;
  }
  // A link with a default route through it, so that the namespace has a usable network and no notice waits.
  check(sh("ip link set lo up"), "loopback up");
  check(sh(std::string("ip link add ") + kIf + " type veth peer name " + kPeerIf), "veth (needs `ip`)");
  check(sh(std::string("ip link set ") + kIf + " up") && sh(std::string("ip link set ") + kPeerIf + " up"), "veth up");
  check(sh(std::string("ip addr add 198.18.44.1/24 dev ") + kIf), "address");
  check(sh(std::string("ip route add default dev ") + kIf), "default route");
  const int ifindex = static_cast<int>(::if_nametoindex(kIf));
  check(ifindex > 0, "interface index");
  const int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  check(nl >= 0, "netlink socket");

  BareReader bare;
  bare.start();
  Peer peer;
  peer.key.fill(7);  // the connection's key (the view below)
  peer.start();

  std::vector<double> ours_us, bare_us, ping_us;
  // Sampled stages: the bare reader, the monitor's read of the notice, its published state, the actor's taking of
  // the change, the sockets rebound, the notice handed to the paths and the remote map, the ping at the peer.
  std::vector<double> sampled_bare_us, sampled_read_us, sampled_published_us, sampled_taken_us, sampled_rebound_us,
      sampled_notified_us, sampled_ours_us;
  std::vector<double> full_read_us, udp_rebind_us;
  {
    auto rt = base::async::Runtime::multi_thread({.name = "bench", .worker_threads = 2});
    check(rt.has_value(), "run time");
    auto monitor = pemu::socket::netmon::Monitor::create((*rt)->handle());
    check(monitor.has_value(), "monitor");
    pemu::socket::SocketOptions o;
    o.ip = {pemu::socket::IpConfig::v4({0, 0, 0, 0}, 0, 0, true, true)};
    o.monitor = *monitor;
    o.reset_dns = [] {};
    auto bound = pemu::socket::Socket::bind((*rt)->handle(), std::move(o));
    check(bound.has_value(), "socket");
    std::shared_ptr<pemu::socket::Socket> s = std::move(*bound);
    auto quic_side = s->datagram_socket();
    auto draining = (*rt)->handle().spawn(drain_quic_side(*quic_side));

    // One remote with one connection whose path 0 ends at the peer.
    std::array<std::uint8_t, 32> seed;
    seed.fill(1);
    const auto remote = pemu_base::SecretKey::from_bytes(seed).public_key();
    const auto peer_addr = pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, peer.port);
    pemu_base::EndpointAddr ea(remote);
    ea.add(peer_addr);
    pemu::address_lookup::AddressLookupServices none;
    check((*rt)->block_on(s->resolve_remote(ea, none)).has_value(), "resolve");
    const auto nominal = pemu::socket::to_quic(s->mapped_addr(remote)->socket_addr());
    auto view = std::make_shared<View>();
    view->source = pemu::socket::to_quic(peer_addr);
    view->key.fill(7);
    quic_side->connection_started(7, nominal);
    check((*rt)->block_on(s->register_connection(remote, nominal, view)).has_value(), "register");

    // Rounds 0-2 warm up, then kRounds measured ones, then kSampled ones in which a sampler thread notes when the
    // monitor had read the notice and when the sockets were rebound (it takes a core of its own, so these rounds
    // only show where the time goes and are not in the figure).
    for (int i = 0; i < 3 + kRounds + kSampled; ++i) {
      // The address comes; its own notice arrives and the socket settles.
      peer.first_ns.store(0);
      check(change_addr(nl, ifindex, true), "address add");
      check(wait_for([&] { return peer.first_ns.load() != 0; }), "no notice for the added address");
      std::this_thread::sleep_for(300ms);
      const bool sampled = i >= 3 + kRounds;
      std::atomic<bool> sampling{sampled};
      std::atomic<std::int64_t> read_ns{0}, published_ns{0}, taken_ns{0}, rebound_ns{0}, notified_ns{0};
      std::atomic<bool> sampler_up{false};
      std::thread sampler;
      const std::uint64_t notices = (*monitor)->notices(), published = (*monitor)->published(),
                          taken = s->actor_metrics().actor_link_change.load(), rebinds = s->rebinds(),
                          notified = s->actor_metrics().network_change_notices.load();
      if (sampled) {
        sampler = std::thread([&] {
          sampler_up.store(true);
          while (sampling.load()) {
            const std::int64_t at = now_ns();
            if (!read_ns.load() && (*monitor)->notices() != notices) read_ns.store(at);
            if (!published_ns.load() && (*monitor)->published() != published) published_ns.store(at);
            if (!taken_ns.load() && s->actor_metrics().actor_link_change.load() != taken) taken_ns.store(at);
            if (!rebound_ns.load() && s->rebinds() != rebinds) rebound_ns.store(at);
            if (!notified_ns.load() && s->actor_metrics().network_change_notices.load() != notified)
              notified_ns.store(at);
            std::this_thread::yield();
          }
        });
      }
      peer.first_ns.store(0);
      bare.seen_ns.store(0);
      // The sampler runs before the deletion is asked for.
      check(!sampled || wait_for([&] { return sampler_up.load(); }), "sampler");
      const std::int64_t t0 = now_ns();
      check(change_addr(nl, ifindex, false), "address delete");
      check(wait_for([&] { return bare.seen_ns.load() != 0; }), "the bare reader saw no deletion");
      const auto& counted = s->actor_metrics().network_change_notices;
      check(wait_for([&] { return counted.load(std::memory_order_acquire) != notified; }),
            "no notice for the deleted address");
      check(wait_for([&] { return peer.first_ns.load() != 0; }), "no path ping after the notice");
      sampling.store(false);
      if (sampler.joinable()) sampler.join();
      const double bare_at = static_cast<double>(bare.seen_ns.load() - t0) / 1e3;
      const double ours_at = static_cast<double>(s->actor_metrics().last_network_change_notice_ns.load() - t0) / 1e3;
      const double ping_at = static_cast<double>(peer.first_ns.load() - t0) / 1e3;
      if (sampled) {
        sampled_bare_us.push_back(bare_at);
        const auto since = [&](const std::atomic<std::int64_t>& at) {
          return static_cast<double>(at.load() - t0) / 1e3;
        };
        sampled_read_us.push_back(since(read_ns));
        sampled_published_us.push_back(since(published_ns));
        sampled_taken_us.push_back(since(taken_ns));
        sampled_rebound_us.push_back(since(rebound_ns));
        sampled_notified_us.push_back(since(notified_ns));
        sampled_ours_us.push_back(ping_at);
      } else if (i >= 3) {
        bare_us.push_back(bare_at);
        ours_us.push_back(ours_at);
        ping_us.push_back(ping_at);
      }
      std::this_thread::sleep_for(100ms);
    }
    check(s->rebinds() >= static_cast<std::uint64_t>(kRounds), "the deletions did not rebind the socket");
    // What one full read of the interface state (addresses and the route dump) costs in this namespace.
    for (int i = 0; i < 200; ++i) {
      const std::int64_t t0 = now_ns();
      check(pemu::socket::netmon::read_state().has_value(), "full state read");
      full_read_us.push_back(static_cast<double>(now_ns() - t0) / 1e3);
    }
    // What rebinding one UDP socket in place costs, apart from the socket's own.
    auto udp = pemu::quic::open_udp(pemu::quic::ipv4_addr(0, 0, 0, 0, 0));
    check(udp.has_value(), "UDP socket");
    for (int i = 0; i < 200; ++i) {
      const std::int64_t t0 = now_ns();
      check((*udp)->rebind().has_value(), "UDP rebind");
      udp_rebind_us.push_back(static_cast<double>(now_ns() - t0) / 1e3);
    }
    quic_side->connection_finished(7, std::nullopt);
    s->begin_close();
    (*rt)->block_on(s->close_tasks());
    (void)(*rt)->block_on(draining.join());
  }
  ::close(nl);

  const double ours = median(ours_us), raw = median(bare_us);
  std::printf(
      "%d address deletions: network-change notice handed to the remote map median %.0f us; bare rtnetlink "
      "reader median %.0f us (%.2fx); the remote-state actor's path ping at the peer median %.0f us\n",
      kRounds, ours, raw, ours / raw, median(ping_us));
  std::printf(
      "where the time goes (medians of %d further rounds with a sampler): bare reader %.0f us, the monitor has "
      "read the notice %.0f us, published its state %.0f us, the actor took the change %.0f us, sockets rebound "
      "%.0f us, the notice handed to the remote map %.0f us, the remote-state actor's ping arrived %.0f us; one full "
      "interface state read takes %.0f us, one UDP socket rebound in place %.0f us\n",
      kSampled, median(sampled_bare_us), median(sampled_read_us), median(sampled_published_us),
      median(sampled_taken_us), median(sampled_rebound_us), median(sampled_notified_us), median(sampled_ours_us),
      median(full_read_us), median(udp_rebind_us));
  bench::record("address deleted to network-change notice at the remote map, median", "us", ours,
                "bare rtnetlink reader, same namespace", raw, bench::Better::Lower);
  return 0;
}
