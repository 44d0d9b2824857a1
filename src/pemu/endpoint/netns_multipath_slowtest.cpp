// Several real paths beneath one connection, between network namespaces the test makes: two hosts (a dials, b
// accepts) on one bridged link with IPv4 and IPv6, the test relay in a third namespace on the same link, no NAT.
// - A connection dialled with b's IPv4 and IPv6 addresses and the relay opens all three paths, selects IPv6, closes
//   the surplus IPv4 path and keeps the relay path open beside it as a backup. The selection leaves the current path
//   only for one better by at least 5 ms, which IPv6's 3 ms bias alone never is on a flat link, so which family won
//   would depend on which was proven first; the bridge therefore holds IPv4 from a to b back by 250 ms (a tap in the
//   bridge's namespace: the kernels here have no netem), and IPv6 wins in every order of events. The margin is wide
//   on purpose: until its first probe is answered, the dial's path is measured by the handshake's round trip, which
//   a loaded machine stretches by tens of milliseconds. Once UDP between the hosts is dropped during a 256 MiB
//   transfer, the direct path goes silent, is abandoned after the path idle limit (made short through the endpoint's
//   transport settings) and the traffic moves to the relay: the transfer completes byte for byte.
// - A fourth host on the link replays probe datagrams and QUIC packets captured from the hosts' own traffic, with
//   forged sources: neither side's path table nor selection changes. Deleting a's IPv6 address abandons that path
//   at once ("network changed") and another is selected.
// Needs root, `ip` and `nft` (the namespace rig), and skips without them; nothing it sends leaves the namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/async/testing/async_test_util.hpp"
#include "base/crypto/blake3.hpp"
#include "fixture_relay.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"
#include "pemu/socket/probe/path_probe.hpp"
#include "pemu/socket/remote_map/path_watcher.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/log_capture.hpp"
#include "pemu/testing/netns.hpp"
#include "pemu/testing/netns_endpoints.hpp"

namespace pemu {
namespace {

namespace netns = pemu::testing::netns;
namespace rm = pemu::socket::remote_map;
using namespace std::chrono_literals;

constexpr std::uint16_t kMpServerPort = 7401;
constexpr std::string_view kMpAlpn = "mpath/1";
constexpr std::uint64_t kMpTransferBytes = 256ull << 20;
constexpr std::uint64_t kMpDropAfter = 32ull << 20;  // the direct path is cut once this much was written
// Added to IPv4 between the hosts (one way, a to b): far above the selector's 5 ms threshold, and above anything a
// loaded machine adds to a round trip between two namespaces.
constexpr auto kMpIpv4Delay = std::chrono::milliseconds(250);

std::array<std::uint8_t, 16> mp_v6(std::uint8_t last) {
  return {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
}
std::array<std::uint8_t, 4> mp_v4(std::uint8_t last) { return {198, 18, 51, last}; }

bool mp_is_v4(const rm::PathData& p) { return p.remote.ip() && !p.remote.ip()->v6; }
bool mp_is_v6(const rm::PathData& p) { return p.remote.ip() && p.remote.ip()->v6; }
bool mp_is_relay(const rm::PathData& p) { return p.remote.relay() != nullptr; }

std::size_t mp_count(const rm::PathSnapshot& s, bool (*pred)(const rm::PathData&)) {
  return static_cast<std::size_t>(std::count_if(s.paths.begin(), s.paths.end(), pred));
}

// IPv4 UDP from a to b held back on its way through the switch: the bridge drops those frames as they come in on
// a's port, and a thread tapping that port sends each out of b's port unchanged once its delay has passed. The
// offload header the kernel gives with each frame goes back out with it, so a checksum left to the device and a
// segmentation offload pass as they came. Without it IPv4 and IPv6 between the hosts would be equally fast and the
// selection between them would depend on which path happened to be proven first.
class MpIpv4Delay {
 public:
  MpIpv4Delay() = default;
  MpIpv4Delay(const MpIpv4Delay&) = delete;
  MpIpv4Delay& operator=(const MpIpv4Delay&) = delete;
  ~MpIpv4Delay() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (tap_ >= 0) ::close(tap_);
    if (out_ >= 0) ::close(out_);
  }

  // In namespace `sw`: frames coming in on `from_port` to the IPv4 address `to` go out of `to_port` `delay` later.
  // Empty when the tap runs, otherwise what failed.
  std::string start(const std::string& sw, const std::string& from_port, const std::string& to_port,
                    std::array<std::uint8_t, 4> to, std::chrono::milliseconds delay) {
    delay_ = delay;
    std::string error = "cannot enter " + sw;
    (void)netns::in_namespace(sw, [&] { error = open(from_port, to_port, to); });
    if (!error.empty()) return error;
    thread_ = std::thread([this] { run(); });
    return "";
  }

  std::uint64_t passed() const { return passed_.load(); }
  std::uint64_t lost() const { return lost_.load(); }

 private:
  std::string open(const std::string& from_port, const std::string& to_port, std::array<std::uint8_t, 4> to) {
    const int from_index = static_cast<int>(::if_nametoindex(from_port.c_str()));
    out_index_ = static_cast<int>(::if_nametoindex(to_port.c_str()));
    if (from_index == 0 || out_index_ == 0) return "no port " + from_port + " or " + to_port;
    tap_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    out_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (tap_ < 0 || out_ < 0) return std::string("packet socket: ") + std::strerror(errno);
    const int one = 1;
    const int rcvbuf = 8 << 20;
    const std::uint32_t dst = static_cast<std::uint32_t>(to[0]) << 24 | static_cast<std::uint32_t>(to[1]) << 16 |
                              static_cast<std::uint32_t>(to[2]) << 8 | to[3];
    // IPv4 (the Ethernet type at 12), UDP (the protocol byte at 23), to `to` (the destination at 30).
    sock_filter code[] = {
        {BPF_LD | BPF_H | BPF_ABS, 0, 0, 12},      {BPF_JMP | BPF_JEQ | BPF_K, 0, 5, ETH_P_IP},
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, 14 + 9},  {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, IPPROTO_UDP},
        {BPF_LD | BPF_W | BPF_ABS, 0, 0, 14 + 16}, {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, dst},
        {BPF_RET | BPF_K, 0, 0, 0x40000},          {BPF_RET | BPF_K, 0, 0, 0},
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    if (::setsockopt(tap_, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0 ||
        ::setsockopt(out_, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0)
      return std::string("PACKET_VNET_HDR: ") + std::strerror(errno);
    if (::setsockopt(tap_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
      return std::string("SO_ATTACH_FILTER: ") + std::strerror(errno);
    (void)::setsockopt(tap_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    (void)::setsockopt(tap_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    // Every protocol: a tap for one protocol alone sees nothing of what a bridge port passes to its bridge.
    sa.sll_protocol = htons(ETH_P_ALL);
    sa.sll_ifindex = from_index;
    if (::bind(tap_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return std::string("bind the tap: ") + std::strerror(errno);
    return "";
  }

  void run() {
    struct Held {
      std::chrono::steady_clock::time_point due;
      std::vector<std::uint8_t> bytes;  // the offload header, then the frame
    };
    constexpr std::size_t kVnetHdr = 10;
    std::deque<Held> held;
    std::vector<std::uint8_t> buf(1 << 18);
    while (!stop_.load()) {
      int wait_ms = 50;
      if (!held.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(held.front().due - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50));
      }
      pollfd p{tap_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) > 0) {
        for (;;) {
          sockaddr_ll from{};
          socklen_t len = sizeof from;
          const ssize_t n =
              ::recvfrom(tap_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) break;
          if (from.sll_pkttype == PACKET_OUTGOING || static_cast<std::size_t>(n) < kVnetHdr + 14 + 20 + 8) continue;
          held.push_back(
              {std::chrono::steady_clock::now() + delay_, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
        }
      }
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        const auto& f = held.front().bytes;
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_IP);
        to.sll_ifindex = out_index_;
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, f.data() + kVnetHdr, 6);  // the frame's own destination
        if (::sendto(out_, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(f.size()))
          passed_.fetch_add(1);
        else
          lost_.fetch_add(1);
        held.pop_front();
      }
    }
  }

  std::chrono::milliseconds delay_{0};
  int tap_ = -1, out_ = -1, out_index_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> passed_{0}, lost_{0};
  std::thread thread_;
};

// The rig: namespaces a, b, r (and m) on one bridge (in namespace sw, flooding every frame like a hub); the relay
// in r; the endpoints in a and b, each on a run time of its own inside its namespace. Everything is closed and
// removed when it goes, however the test ends.
struct MpWorld {
  netns::Rig rig;
  MpIpv4Delay ipv4_delay;
  std::string a, b, r, m, sw;
  std::string ia, ib, ir, im;
  std::string failed;
  std::unique_ptr<base::async::Runtime> rt_a, rt_b;
  std::unique_ptr<fixture_relay::Server> relay;
  std::optional<pemu_base::RelayUrl> url;
  std::optional<Endpoint> client, server;
  std::optional<Router> router;
  std::shared_ptr<netns::Served> served = std::make_shared<netns::Served>();
  std::optional<Connection> conn;  // the client's

  explicit MpWorld(const std::string& tag) : rig(tag) {}

  ~MpWorld() {
    conn.reset();
    if (conn_close_) conn_close_();
    if (router && rt_b) (void)rt_b->block_on(router->shutdown());
    if (client && rt_a) rt_a->block_on(client->close());
    if (server && rt_b) rt_b->block_on(server->close());
    client.reset();
    server.reset();
    relay.reset();
  }

  void ip(const std::string& ns, std::vector<std::string> args) {
    if (!failed.empty()) return;
    std::vector<std::string> cmd = {"ip", "netns", "exec", ns, "ip"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    if (netns::run(cmd) != 0) {
      failed = "";
      for (const auto& s : cmd) failed += s + " ";
    }
  }

  // The namespaces, the bridge and the addresses: a .1/::1, b .2/::2, the relay .3, m .4/::4.
  bool make_net(bool with_m) {
    sw = rig.add_namespace("sw");
    a = rig.add_namespace("a");
    b = rig.add_namespace("b");
    r = rig.add_namespace("r");
    if (with_m) m = rig.add_namespace("m");
    const std::string br = rig.ifname("br");
    if (!rig.failed().empty()) return false;
    ip(sw, {"link", "add", br, "type", "bridge", "ageing_time", "0"});
    ip(sw, {"link", "set", br, "up"});
    struct Host {
      std::string* ns;
      std::string* ifn;
      const char* role;
      std::uint8_t last;
    };
    std::vector<Host> hosts = {{&a, &ia, "a", 1}, {&b, &ib, "b", 2}, {&r, &ir, "r", 3}};
    if (with_m) hosts.push_back({&m, &im, "m", 4});
    for (const auto& h : hosts) {
      *h.ifn = rig.ifname(h.role);
      const std::string port = rig.ifname(std::string("s") + h.role);
      rig.veth(*h.ns, *h.ifn, sw, port);
      if (!rig.failed().empty()) return false;
      ip(sw, {"link", "set", port, "master", br});
      ip(*h.ns, {"addr", "add", "198.18.51." + std::to_string(h.last) + "/24", "dev", *h.ifn});
      ip(*h.ns, {"-6", "addr", "add", "2001:db8:51::" + std::to_string(h.last) + "/64", "dev", *h.ifn, "nodad"});
    }
    // Default routes through the relay's host (which forwards nothing): the socket treats a namespace without one as
    // having no usable network and holds its network-change notices back.
    for (const auto* ns : {&a, &b}) {
      ip(*ns, {"route", "add", "default", "via", "198.18.51.3"});
      ip(*ns, {"-6", "route", "add", "default", "via", "2001:db8:51::3"});
    }
    if (!failed.empty() || !rig.failed().empty()) return false;
    // IPv4 UDP from a to b delayed by kMpIpv4Delay in the switch, so that IPv6 between the hosts is faster than
    // IPv4 by more than the selector's switching threshold. The tap runs before the bridge starts dropping.
    const std::string from_port = rig.ifname("sa"), to_port = rig.ifname("sb");
    failed = ipv4_delay.start(sw, from_port, to_port, mp_v4(2), kMpIpv4Delay);
    if (!failed.empty()) return false;
    rig.nft(sw,
            "table bridge dcmpdelay {\n"
            "  chain forward { type filter hook forward priority 0; policy accept; iifname \"" +
                from_port + "\" ip daddr 198.18.51.2 ip protocol udp drop; }\n}\n");
    return rig.failed().empty();
  }

  Builder customise(Builder bld) const {
    quic::TransportSettings t;
    // Short path timers, so that a silent path is given up in seconds: probes every 250 ms, idle after 2 s.
    t.path_keep_alive_interval = 250ms;
    t.path_idle_timeout = 2s;
    return std::move(bld)
        .relay_mode(RelayMode::custom(relay::RelayMap({relay::RelayConfig{*url, std::nullopt, std::nullopt}})))
        .relay_allow_plaintext_for_tests(true)
        .network_reports(false)
        .transport_config(t);
  }

  std::expected<Endpoint, std::string> bind(base::async::Runtime& rt, std::uint8_t seed, std::uint16_t port) {
    return rt.block_on([](MpWorld* w, base::async::RuntimeHandle h, std::uint8_t seed,
                          std::uint16_t port) -> asio::awaitable<std::expected<Endpoint, std::string>> {
      auto b = Builder::empty()
                   .clear_ip_transports()
                   .secret_key(test_support::key(seed))
                   .bind_addr("0.0.0.0:" + std::to_string(port));
      if (!b) co_return std::unexpected("IPv4 bind address");
      // The IPv6 socket on the next port: without "v6 only" it would take the IPv4 one's port too.
      auto b6 = std::move(*b).bind_addr("[::]:" + std::to_string(port ? port + 1 : 0));
      if (!b6) co_return std::unexpected("IPv6 bind address");
      auto bound = w->customise(Minimal{}.apply(std::move(*b6))).bind(h);
      if (!bound) co_return std::unexpected(bound.error().to_string());
      co_return std::move(*bound);
    }(this, rt.handle(), seed, port));
  }

  // The relay, both endpoints with it as home relay, the server's router, and the client's connection dialled with
  // b's IPv4 address first, then its IPv6 address and the relay.
  ::testing::AssertionResult start() {
    rt_a = netns::runtime_in(a);
    rt_b = netns::runtime_in(b);
    if (!rt_a || !rt_b) return ::testing::AssertionFailure() << "run times in the namespaces";
    std::string relay_error;
    (void)netns::in_namespace(r, [&] {
      fixture_relay::Options o;
      o.listen_ip = "198.18.51.3";
      auto s = fixture_relay::Server::start(o);
      if (s)
        relay = std::move(*s);
      else
        relay_error = s.error();
    });
    if (!relay) return ::testing::AssertionFailure() << "relay: " << relay_error;
    url = pemu_base::RelayUrl::parse(relay->relay_url("198.18.51.3")).value();
    auto sb = bind(*rt_b, 101, kMpServerPort);
    if (!sb) return ::testing::AssertionFailure() << "server bind: " << sb.error();
    server = std::move(*sb);
    auto cb = bind(*rt_a, 102, 0);
    if (!cb) return ::testing::AssertionFailure() << "client bind: " << cb.error();
    client = std::move(*cb);
    server->relay_network_change(*url);
    client->relay_network_change(*url);
    auto home = [this](const Endpoint& ep) {
      const auto urls = ep.addr().relay_urls();
      return std::find(urls.begin(), urls.end(), *url) != urls.end();
    };
    if (!netns::eventually([&] { return home(*server) && home(*client); }))
      return ::testing::AssertionFailure() << "no home relay";
    router = Router::builder(*server)
                 .accept(quic::alpn_bytes(kMpAlpn), std::make_shared<netns::EchoHashHandler>(served))
                 .spawn(rt_b->handle());
    const auto to =
        pemu_base::EndpointAddr(server->id()).with_ip_addr(server_v4()).with_ip_addr(server_v6()).with_relay_url(*url);
    auto c = rt_a->block_on(
        [](Endpoint ep, pemu_base::EndpointAddr to) -> asio::awaitable<std::expected<Connection, ConnectError>> {
          co_return co_await ep.connect(std::move(to), quic::alpn_bytes(kMpAlpn));
        }(*client, to));
    if (!c) return ::testing::AssertionFailure() << "connect: " << c.error().to_string();
    conn = std::move(*c);
    conn_close_ = [c = *conn]() mutable { c.close(0, {}); };
    if (!conn->paths()) return ::testing::AssertionFailure() << "the connection has no path watcher";
    // The server has the connection once the first stream went through.
    const std::string e = echo(16);
    if (!e.empty()) return ::testing::AssertionFailure() << "first echo: " << e;
    if (!served->get() || !served->get()->paths())
      return ::testing::AssertionFailure() << "the server's connection has no path watcher";
    return ::testing::AssertionSuccess();
  }

  static pemu_base::SocketAddr server_v4() { return pemu_base::SocketAddr::v4_of(mp_v4(2), kMpServerPort); }
  static pemu_base::SocketAddr server_v6() { return pemu_base::SocketAddr::v6_of(mp_v6(2), kMpServerPort + 1); }

  std::string echo(std::size_t n) { return rt_a->block_on(netns::echo(*conn, n)); }
  rm::PathSnapshot client_paths() const { return conn->paths()->snapshot(); }
  rm::PathSnapshot server_paths() {
    auto c = served->get();
    return c && c->paths() ? c->paths()->snapshot() : rm::PathSnapshot{};
  }

  // The settled state of a connection dialled with all three addresses: on the client, IPv6 selected, the relay path
  // open beside it, no IPv4 path; on the server, an IPv6 path to a selected, the relay path beside it, no IPv4 path.
  bool settled() {
    const auto c = client_paths();
    const auto* sel = netns::selected(c);
    if (!sel || !mp_is_v6(*sel) || *sel->remote.ip() != server_v6()) return false;
    if (mp_count(c, mp_is_v4) != 0 || mp_count(c, mp_is_relay) != 1 || mp_count(c, mp_is_v6) != 1) return false;
    const auto s = server_paths();
    const auto* ssel = netns::selected(s);
    if (!ssel || !mp_is_v6(*ssel) || ssel->remote.ip()->ip != mp_v6(1)) return false;
    return mp_count(s, mp_is_v4) == 0 && mp_count(s, mp_is_relay) == 1 && mp_count(s, mp_is_v6) == 1;
  }

 private:
  std::function<void()> conn_close_;
};

// Log targets whose events say what the actors did with the paths, and what the sockets' probes did.
std::vector<std::string> mp_targets() {
  return {"pemu::_events::path::open",
          "pemu::_events::path::selected",
          "pemu::_events::path::abandoned",
          "pemu::_events::path::set_status",
          "pemu::socket::remote_map::remote_state",
          "pemu::socket::actor",
          "pemu::socket::probe"};
}

// Records of `target` containing every one of `needles`.
std::size_t mp_logged(const testing::LogCapture& logs, std::string_view target, std::vector<std::string> needles) {
  std::size_t n = 0;
  for (const auto& rec : logs.records()) {
    if (rec.target != target) continue;
    bool all = true;
    for (const auto& w : needles) all = all && rec.text.find(w) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

// "conn_id=N" of the connection whose actor manages `remote` (a short endpoint id): that of its first path's opening.
std::string mp_conn_id(const testing::LogCapture& logs, const std::string& remote) {
  for (const auto& rec : logs.records()) {
    if (rec.target != "pemu::_events::path::open" || rec.text.find("remote=" + remote + " ") == std::string::npos ||
        rec.text.find(" path_id=0 ") == std::string::npos)
      continue;
    const auto at = rec.text.find("conn_id=");
    if (at == std::string::npos) continue;
    return rec.text.substr(at, rec.text.find(' ', at) - at);
  }
  return "conn_id=?";
}

// The settled state with the IPv4 path's whole course behind it, whichever order the dial's answers came in: the
// client opened the IPv4 path, found it no better than IPv6 once proven (it is kMpIpv4Delay slower), closed it as
// the surplus direct path, and the server's connection gave its side of it up on the client's notice, or its opening
// of it when the notice overtook the client's answer to the server's challenge.
bool mp_settled(MpWorld& w, const testing::LogCapture& logs) {
  if (!w.settled()) return false;
  const std::string server_short(w.server->id().fmt_short().view());
  const std::string client_short(w.client->id().fmt_short().view());
  const std::string v4 = w.server_v4().to_string();
  const std::string v4_client = "ffff:c612:3301]";  // the client's IPv4 source as the server's socket writes it
  return mp_logged(logs, "pemu::_events::path::open", {"remote=" + server_short, v4}) >= 1 &&
         mp_logged(logs, "pemu::socket::remote_map::remote_state", {"closing direct path", v4}) >= 1 &&
         (mp_logged(logs, "pemu::socket::remote_map::remote_state",
                    {mp_conn_id(logs, client_short) + " event=PathAbandoned", "reason: \"closed\""}) >= 1 ||
          mp_logged(logs, "pemu::socket::probe", {"closed by the peer before it was proven", v4_client}) >= 1);
}

// Waits until neither host has started a hole-punching round for `quiet`: a round comes at most a window (5 s) after
// the last while something triggers one and lasts 2 s, so what rounds do to the paths (a punched pair proven, and
// closed again by the selection when it is no better) is behind us then. False when rounds kept coming for `bound`.
bool mp_punching_quiet(const testing::LogCapture& logs, std::chrono::milliseconds quiet = 7500ms,
                       std::chrono::milliseconds bound = 60s) {
  auto rounds = [&] { return mp_logged(logs, "pemu::socket::probe", {"punching conn_id="}); };
  std::size_t seen = rounds();
  auto since = std::chrono::steady_clock::now();
  return netns::eventually(
      [&] {
        const auto n = rounds();
        const auto now = std::chrono::steady_clock::now();
        if (n != seen) {
          seen = n;
          since = now;
        }
        return now - since >= quiet;
      },
      bound);
}

std::string mp_describe(MpWorld& w) {
  return "client " + netns::describe(w.client_paths()) + "; server " + netns::describe(w.server_paths());
}

TEST(NetnsMultipath, OpensAllSelectsIpv6KeepsTheRelayAndMovesToItWhenTheDirectPathDies) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  testing::LogCapture logs(mp_targets());
  MpWorld w("dcmpa");
  ASSERT_TRUE(w.make_net(false)) << w.failed << w.rig.failed();
  ASSERT_TRUE(w.start());
  const std::string server_short(w.server->id().fmt_short().view());
  const std::string client_short(w.client->id().fmt_short().view());
  const std::string v4 = w.server_v4().to_string(), v6 = w.server_v6().to_string();

  // All three paths were opened by the client. IPv6 is selected: first when its answer to the dial came first, and
  // otherwise by a switch once proven, IPv4 being kMpIpv4Delay slower than IPv6 on top of IPv6's bias. IPv4 is closed
  // as the surplus direct path; the relay path stays open beside IPv6, a backup, on both sides.
  EXPECT_TRUE(netns::eventually([&] { return mp_settled(w, logs); }, 30s)) << mp_describe(w);
  const auto first = [&](const std::string& remote) {
    for (const auto& rec : logs.records())
      if (rec.target == "pemu::_events::path::open" && rec.text.find("remote=" + remote + " ") != std::string::npos &&
          rec.text.find(" path_id=0 ") != std::string::npos)
        return rec.text.substr(rec.text.find("network_path="));
    return std::string("none");
  };
  const auto selected = [](const rm::PathSnapshot& snap) {
    const auto* p = netns::selected(snap);
    return p ? p->remote.debug() : std::string("none");
  };
  std::printf(
      "selected by the client: %s (its first path %s); by the server: %s (its first path %s); IPv4 "
      "frames delayed %llu, lost %llu\n",
      selected(w.client_paths()).c_str(), first(server_short).c_str(), selected(w.server_paths()).c_str(),
      first(client_short).c_str(), static_cast<unsigned long long>(w.ipv4_delay.passed()),
      static_cast<unsigned long long>(w.ipv4_delay.lost()));
  EXPECT_GE(mp_logged(logs, "pemu::_events::path::open", {"remote=" + server_short, v4}), 1u);
  EXPECT_GE(mp_logged(logs, "pemu::_events::path::open", {"remote=" + server_short, v6}), 1u);
  EXPECT_GE(mp_logged(logs, "pemu::_events::path::open", {"remote=" + server_short, "Relay("}), 1u);
  // IPv4 is the only path closed, once per time it was proven: by the dial's opening, and again by any later
  // hole-punching round that proved it.
  const auto closings = mp_logged(logs, "pemu::socket::remote_map::remote_state", {"closing direct path"});
  EXPECT_GE(closings, 1u);
  EXPECT_EQ(mp_logged(logs, "pemu::socket::remote_map::remote_state", {"closing direct path", v4}), closings);
  EXPECT_EQ(mp_logged(logs, "pemu::_events::path::abandoned", {"remote=" + server_short, v4, "\"closed\""}), closings);
  EXPECT_GE(mp_logged(logs, "pemu::_events::path::selected", {"remote=" + server_short, v6}), 1u);
  EXPECT_EQ(mp_logged(logs, "pemu::_events::path::selected", {"remote=" + server_short, "Relay("}), 0u);
  EXPECT_EQ(w.client->selected_path(w.server->id()), std::optional(w.server_v6()));
  // Statuses: the relay path a backup on both sides (the client opens every path as one; the server registers it
  // as one), the selected IPv6 path available.
  EXPECT_GE(mp_logged(logs, "pemu::socket::remote_map::remote_state",
                      {"opening new path " + mp_conn_id(logs, server_short) + " ", "path_status=Backup"}),
            2u);
  EXPECT_GE(mp_logged(logs, "pemu::_events::path::set_status", {"remote=" + client_short, "Relay(", " status=Backup"}),
            1u);
  for (const auto& remote : {server_short, client_short})
    EXPECT_EQ(mp_logged(logs, "pemu::_events::path::set_status", {"remote=" + remote, "Relay(", " status=Available"}),
              0u)
        << remote;
  EXPECT_GE(mp_logged(logs, "pemu::_events::path::set_status", {"remote=" + server_short, v6, " status=Available"}),
            1u);
  EXPECT_GE(mp_logged(logs, "pemu::_events::path::set_status",
                      {"remote=" + client_short, "[2001:db8:51::1]:", " status=Available"}),
            1u);
  ASSERT_TRUE(w.settled()) << mp_describe(w);

  // A transfer; UDP between the hosts is dropped once kMpDropAfter bytes were written.
  netns::Transfer t;
  t.bytes = kMpTransferBytes;
  const auto forwarded = w.relay->counters().datagrams_forwarded;
  auto running = w.rt_a->spawn(netns::transfer(*w.conn, t));
  ASSERT_TRUE(netns::eventually([&] { return t.written.load() >= kMpDropAfter || !t.error.empty(); }, 600s));
  ASSERT_TRUE(t.error.empty()) << t.error;
  for (const auto& [ns, ifn] : {std::pair{w.a, w.ia}, std::pair{w.b, w.ib}}) {
    w.rig.nft(ns,
              "table inet dcmpdrop {\n"
              "  chain input { type filter hook input priority 0; policy accept; iifname \"" +
                  ifn +
                  "\" meta l4proto udp drop; }\n"
                  "  chain output { type filter hook output priority 0; policy accept; oifname \"" +
                  ifn +
                  "\" meta l4proto udp drop; }\n"
                  "}\n");
  }
  ASSERT_TRUE(w.rig.failed().empty()) << w.rig.failed();
  (void)w.rt_a->block_on(running.join());
  ASSERT_TRUE(t.error.empty()) << t.error << "; client " << netns::describe(w.client_paths());
  EXPECT_EQ(t.sent, t.received) << "the server's hash of the bytes differs";
  EXPECT_EQ(t.written.load(), kMpTransferBytes);

  // The direct path was given up for silence and the relay carried the rest.
  const auto after = w.client_paths();
  const auto* now = netns::selected(after);
  ASSERT_NE(now, nullptr) << netns::describe(after);
  EXPECT_TRUE(mp_is_relay(*now)) << netns::describe(after);
  EXPECT_EQ(mp_count(after, mp_is_v6), 0u) << netns::describe(after);
  EXPECT_GE(mp_logged(logs, "pemu::_events::path::abandoned", {server_short, w.server_v6().to_string(), "idle"}), 1u);
  EXPECT_GE(mp_logged(logs, "pemu::_events::path::selected", {server_short, "Relay("}), 1u);
  EXPECT_GT(w.relay->counters().datagrams_forwarded, forwarded + (kMpTransferBytes - kMpDropAfter) / 1200 / 64);
  EXPECT_EQ(w.echo(1000), "");
}

// ---- Replays from a fourth host -----------------------------------------------------------------------------

struct MpFrame {
  std::vector<std::uint8_t> bytes;  // the whole Ethernet frame
  bool from_client = false;         // a sent it (otherwise a received it from b)
  bool probe = false;
};

std::uint16_t mp_sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// Where a frame's UDP header is, and its IP version; nullopt for anything but a UDP datagram to or from a or b.
struct MpUdp {
  bool v6 = false;
  std::size_t ip = 14, udp = 0;
};
std::optional<MpUdp> mp_parse(const std::vector<std::uint8_t>& f) {
  if (f.size() < 14 + 40 + 8) {
    if (f.size() < 14 + 20 + 8) return std::nullopt;
  }
  const std::uint16_t type = static_cast<std::uint16_t>(f[12] << 8 | f[13]);
  MpUdp u;
  if (type == ETH_P_IP) {
    const std::size_t ihl = (f[14] & 0x0f) * 4u;
    if (f[14 + 9] != IPPROTO_UDP || f.size() < 14 + ihl + 8) return std::nullopt;
    u.udp = 14 + ihl;
  } else if (type == ETH_P_IPV6) {
    if (f.size() < 14 + 40 + 8 || f[14 + 6] != IPPROTO_UDP) return std::nullopt;
    u.v6 = true;
    u.udp = 14 + 40;
  } else {
    return std::nullopt;
  }
  return u;
}

// Rewrites the IP source (when given) and adds `port_delta` to the UDP source port, then the checksums.
std::vector<std::uint8_t> mp_forge(std::vector<std::uint8_t> f, const std::array<std::uint8_t, 6>& src_mac,
                                   std::optional<std::uint8_t> src_last, std::uint16_t port_delta) {
  const auto u = *mp_parse(f);
  std::memcpy(f.data() + 6, src_mac.data(), 6);
  const std::size_t udp_len = static_cast<std::size_t>(f[u.udp + 4] << 8 | f[u.udp + 5]);
  if (u.udp + udp_len > f.size()) return {};
  const std::size_t src = u.v6 ? u.ip + 8 : u.ip + 12;
  const std::size_t alen = u.v6 ? 16 : 4;
  if (src_last) f[src + alen - 1] = *src_last;
  const std::uint16_t sport = static_cast<std::uint16_t>((f[u.udp] << 8 | f[u.udp + 1]) + port_delta);
  f[u.udp] = static_cast<std::uint8_t>(sport >> 8);
  f[u.udp + 1] = static_cast<std::uint8_t>(sport);
  if (!u.v6) {
    f[u.ip + 10] = f[u.ip + 11] = 0;
    const std::uint16_t c = static_cast<std::uint16_t>(~mp_sum(f.data() + u.ip, u.udp - u.ip));
    f[u.ip + 10] = static_cast<std::uint8_t>(c >> 8);
    f[u.ip + 11] = static_cast<std::uint8_t>(c);
  }
  f[u.udp + 6] = f[u.udp + 7] = 0;
  std::uint32_t acc = mp_sum(f.data() + src, 2 * alen);  // source and destination
  acc += IPPROTO_UDP;
  acc += static_cast<std::uint32_t>(udp_len);
  std::uint16_t c = static_cast<std::uint16_t>(~mp_sum(f.data() + u.udp, udp_len, acc));
  if (c == 0) c = 0xffff;
  f[u.udp + 6] = static_cast<std::uint8_t>(c >> 8);
  f[u.udp + 7] = static_cast<std::uint8_t>(c);
  f.resize(u.udp + udp_len);
  return f;
}

// Captures, in a's namespace, the UDP frames between a and b while `traffic` runs: up to `per_kind` of each of
// (from a, from b) x (probe, QUIC packet).
std::vector<MpFrame> mp_capture(const std::string& ns, const std::string& ifn, std::size_t per_kind,
                                const std::function<void()>& traffic) {
  std::vector<MpFrame> frames;
  int fd = -1;
  (void)netns::in_namespace(ns, [&] {
    fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return;
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_ALL);
    sa.sll_ifindex = static_cast<int>(::if_nametoindex(ifn.c_str()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  if (fd < 0) return frames;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::size_t counts[4] = {0, 0, 0, 0};
    std::vector<std::uint8_t> buf(65536);
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::vector<std::uint8_t> f(buf.begin(), buf.begin() + n);
      auto u = mp_parse(f);
      if (!u) continue;
      const std::size_t payload = u->udp + 8;
      if (payload >= f.size()) continue;
      MpFrame fr;
      fr.from_client = from.sll_pkttype == PACKET_OUTGOING;
      fr.probe = socket::probe::is_probe(std::span(f.data() + payload, f.size() - payload));
      const int k = (fr.from_client ? 2 : 0) + (fr.probe ? 1 : 0);
      if (counts[k] >= per_kind) continue;
      ++counts[k];
      fr.bytes = std::move(f);
      frames.push_back(std::move(fr));
    }
  });
  traffic();
  stop.store(true);
  reader.join();
  ::close(fd);
  return frames;
}

// The replayed frames that reached `ns` (an nft counter on frames from m's MAC address).
std::uint64_t mp_replayed(const std::string& ns) {
  const std::string out = netns::output(ns, "nft list counter inet dcmpcnt replayed");
  const auto at = out.find("packets ");
  return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 8, nullptr, 10);
}

TEST(NetnsMultipath, ReplaysWithForgedSourcesChangeNothingAndAnAddressDeletedAbandonsItsPath) {
  if (auto why = netns::unavailable()) GTEST_SKIP() << *why;
  // The socket's own log too, beside its probe handling (which sources each side challenged, which probes and notices
  // it dropped).
  auto targets = mp_targets();
  targets.push_back("pemu::socket");
  testing::LogCapture logs(targets);
  MpWorld w("dcmpb");
  ASSERT_TRUE(w.make_net(true)) << w.failed << w.rig.failed();
  ASSERT_TRUE(w.start());
  const std::string server_short(w.server->id().fmt_short().view());
  ASSERT_TRUE(netns::eventually([&] { return mp_settled(w, logs); }, 30s)) << mp_describe(w);
  // The hosts punch holes too: a round may prove IPv4 again, which the selection closes again. The replays must meet
  // tables that only they could change.
  ASSERT_TRUE(mp_punching_quiet(logs)) << "hole-punching rounds keep coming";
  ASSERT_TRUE(netns::eventually([&] { return mp_settled(w, logs); }, 30s)) << mp_describe(w);
  const auto rounds = mp_logged(logs, "pemu::socket::probe", {"punching conn_id="});

  // Probes and QUIC packets of both hosts, captured on a's link while echoes run.
  auto frames = mp_capture(w.a, w.ia, 16, [&] {
    for (int i = 0; i < 40; ++i) ASSERT_EQ(w.echo(2000), "");
    std::this_thread::sleep_for(1s);  // keep-alive probes of every open path go by meanwhile
  });
  std::size_t kinds[4] = {0, 0, 0, 0};
  for (const auto& f : frames) ++kinds[(f.from_client ? 2 : 0) + (f.probe ? 1 : 0)];
  ASSERT_GT(kinds[0], 0u) << "no QUIC packet from b captured";
  ASSERT_GT(kinds[1], 0u) << "no probe from b captured";
  ASSERT_GT(kinds[2], 0u) << "no QUIC packet from a captured";
  ASSERT_GT(kinds[3], 0u) << "no probe from a captured";

  const auto client_before = w.client_paths();
  const auto server_before = w.server_paths();
  const auto client_selected = w.client->selected_path(w.server->id());
  const auto server_selected = w.server->selected_path(w.client->id());
  const auto opens = mp_logged(logs, "pemu::_events::path::open", {});
  const auto selections = mp_logged(logs, "pemu::_events::path::selected", {});

  // m replays every frame to the host it was meant for: from m's own addresses, from the true sender's address on
  // another port, and unchanged (the true sender's four-tuple, stale content).
  std::array<std::uint8_t, 6> mac{};
  std::uint64_t sent_to[2] = {0, 0};  // a, b
  bool sent_ok = netns::in_namespace(w.m, [&] {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return;
    ifreq req{};
    std::strncpy(req.ifr_name, w.im.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFHWADDR, &req) == 0) std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, 6);
    ::close(fd);
  });
  ASSERT_TRUE(sent_ok);
  char mac_text[32];
  std::snprintf(mac_text, sizeof mac_text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  for (const auto& [ns, ifn] : {std::pair{w.a, w.ia}, std::pair{w.b, w.ib}}) {
    w.rig.nft(ns,
              "table inet dcmpcnt {\n  counter replayed { }\n"
              "  chain input { type filter hook input priority -10; policy accept; iifname \"" +
                  ifn + "\" ether saddr " + mac_text + " counter name replayed; }\n}\n");
  }
  ASSERT_TRUE(w.rig.failed().empty()) << w.rig.failed();

  struct Forgery {
    const char* name;
    std::optional<std::uint8_t> src_last;  // the source address's last byte (m is 4); nullopt keeps it
    std::uint16_t port_delta;
  };
  const Forgery forgeries[] = {
      {"from m", 4, 0}, {"from the sender on another port", std::nullopt, 1}, {"unchanged", std::nullopt, 0}};
  sent_ok = netns::in_namespace(w.m, [&] {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return;
    const int ifindex = static_cast<int>(::if_nametoindex(w.im.c_str()));
    for (int round = 0; round < 3; ++round) {
      for (const auto& g : forgeries) {
        for (const auto& f : frames) {
          auto forged = mp_forge(f.bytes, mac, g.src_last, g.port_delta);
          if (forged.empty()) continue;
          sockaddr_ll to{};
          to.sll_family = AF_PACKET;
          to.sll_ifindex = ifindex;
          to.sll_halen = 6;
          std::memcpy(to.sll_addr, forged.data(), 6);  // the frame's own destination
          if (::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
              static_cast<ssize_t>(forged.size()))
            ++sent_to[f.from_client ? 1 : 0];
        }
      }
    }
    ::close(fd);
  });
  ASSERT_TRUE(sent_ok);
  ASSERT_GT(sent_to[0], 0u);
  ASSERT_GT(sent_to[1], 0u);
  // Every replayed frame reached its host's stack; an echo after them, and the validation window (3 s) for any
  // challenge a host sent to a forged source.
  EXPECT_TRUE(netns::eventually([&] { return mp_replayed(w.a) >= sent_to[0] && mp_replayed(w.b) >= sent_to[1]; }))
      << mp_replayed(w.a) << "/" << sent_to[0] << " " << mp_replayed(w.b) << "/" << sent_to[1];
  EXPECT_EQ(w.echo(2000), "");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(w.echo(2000), "");

  // No round started meanwhile: nothing but the replays could have changed the tables.
  EXPECT_EQ(mp_logged(logs, "pemu::socket::probe", {"punching conn_id="}), rounds);
  EXPECT_TRUE(netns::same_paths(client_before, w.client_paths()))
      << netns::describe(client_before) << " -> " << netns::describe(w.client_paths());
  EXPECT_TRUE(netns::same_paths(server_before, w.server_paths()))
      << netns::describe(server_before) << " -> " << netns::describe(w.server_paths());
  EXPECT_EQ(w.client->selected_path(w.server->id()), client_selected);
  EXPECT_EQ(w.server->selected_path(w.client->id()), server_selected);
  EXPECT_EQ(mp_logged(logs, "pemu::_events::path::open", {}), opens);
  EXPECT_EQ(mp_logged(logs, "pemu::_events::path::selected", {}), selections);

  // a loses the address of its selected direct path, IPv6 (IPv4 being held back in the bridge, IPv6 is selected in
  // every run): that path is abandoned at once for the network change, not for silence, and another is selected: the
  // relay, the only other path once settled, and then IPv4 when the round that the address change starts punches it
  // (a direct path beats the relay); the connection goes on. The relay's TCP connection leaves from a's IPv4
  // address, which stays.
  ASSERT_TRUE(w.settled()) << mp_describe(w);
  const auto settled_paths = w.client_paths();
  const auto* direct = netns::selected(settled_paths);
  ASSERT_TRUE(direct && mp_is_v6(*direct)) << netns::describe(settled_paths);
  const std::string gone_remote = direct->remote.ip()->to_string();
  const auto abandoned_idle = mp_logged(logs, "pemu::_events::path::abandoned", {server_short, "idle"});
  const auto relay_selections = mp_logged(logs, "pemu::_events::path::selected", {server_short, "Relay("});
  ASSERT_EQ(netns::run({"ip", "netns", "exec", w.a, "ip", "-6", "addr", "del", "2001:db8:51::1/64", "dev", w.ia}), 0);
  EXPECT_TRUE(netns::eventually([&] {
    const auto s = w.client_paths();
    const auto* sel = netns::selected(s);
    return sel && (mp_is_relay(*sel) || mp_is_v4(*sel)) && mp_count(s, mp_is_v6) == 0;
  })) << netns::describe(w.client_paths());
  EXPECT_GE(mp_logged(logs, "pemu::_events::path::abandoned", {server_short, gone_remote, "network changed"}), 1u);
  EXPECT_EQ(mp_logged(logs, "pemu::_events::path::abandoned", {server_short, "idle"}), abandoned_idle);
  EXPECT_GT(mp_logged(logs, "pemu::_events::path::selected", {server_short, "Relay("}), relay_selections);
  EXPECT_EQ(w.echo(2000), "");
}

}  // namespace
}  // namespace pemu
