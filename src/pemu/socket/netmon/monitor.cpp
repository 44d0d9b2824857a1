#include "pemu/socket/netmon/monitor.hpp"

#include "pemu/socket/netmon/notices.hpp"

#include "base/async/timeout.hpp"
#include "base/log.hpp"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

namespace pemu::socket::netmon {
namespace {

const std::shared_ptr<spdlog::logger>& netmon_log() {
  static const auto l = base::log::logger("pemu::socket::netmon");
  return l;
}

std::error_code last_error() { return {errno, std::system_category()}; }

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint8_t prefix_of(const sockaddr* mask, int family) {
  if (!mask) return family == AF_INET ? 32 : 128;
  int bits = 0;
  if (family == AF_INET) {
    std::uint32_t m = 0;
    std::memcpy(&m, &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr, 4);
    bits = std::popcount(m);
  } else {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    for (int i = 0; i < 16; ++i) bits += std::popcount(b[i]);
  }
  return static_cast<std::uint8_t>(bits);
}

struct DefaultRoute {
  std::uint32_t metric = 0;
  int oif = 0;
  int family = AF_UNSPEC;
  std::optional<pemu_base::IpAddr> prefsrc;  // IPv4: the route's preferred source, when it names one
};

// The default route of the main table with the lowest metric for one family, by a route dump.
std::expected<std::optional<DefaultRoute>, std::error_code> default_route(int family) {
  Fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (s.fd < 0) return std::unexpected(last_error());
  // The kernel answers a dump at once; the bound only guards against a kernel that never does.
  timeval tv{2, 0};
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::unexpected(last_error());
  std::optional<DefaultRoute> best;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    int len = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE) return best;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        if (e->error == 0) return best;
        return std::unexpected(std::error_code(-e->error, std::system_category()));
      }
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(nh));
      if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) continue;
      std::uint32_t table = r->rtm_table;
      DefaultRoute d;
      d.family = family;
      int alen = static_cast<int>(RTM_PAYLOAD(nh));
      for (auto* a = RTM_RTA(r); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) std::memcpy(&d.oif, RTA_DATA(a), sizeof(int));
        if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= 4) std::memcpy(&d.metric, RTA_DATA(a), 4);
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
        if (a->rta_type == RTA_PREFSRC && family == AF_INET && RTA_PAYLOAD(a) >= 4) {
          std::array<std::uint8_t, 4> b;
          std::memcpy(b.data(), RTA_DATA(a), 4);
          d.prefsrc = pemu_base::IpAddr::v4_of(b);
        }
        if (a->rta_type == RTA_MULTIPATH && RTA_PAYLOAD(a) >= sizeof(rtnexthop) && d.oif == 0) {
          const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
          d.oif = hop->rtnh_ifindex;
        }
      }
      if (table != RT_TABLE_MAIN || d.oif == 0) continue;
      if (!best || d.metric < best->metric) best = d;
    }
  }
}

}  // namespace

namespace {

// The interfaces and their addresses, as getifaddrs lists them: an IPv4 address under its label when it has one.
std::error_code read_interfaces(State& s) {
  s.interfaces.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return last_error();
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    Interface& itf = s.interfaces[i->ifa_name];
    if (itf.name.empty()) {
      itf.name = i->ifa_name;
      itf.index = ::if_nametoindex(i->ifa_name);
    }
    itf.up = (i->ifa_flags & IFF_UP) != 0;
    itf.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family == AF_INET) {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      itf.addrs.push_back({pemu_base::IpAddr::v4_of(b), prefix_of(i->ifa_netmask, family)});
    } else if (family == AF_INET6) {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      itf.addrs.push_back({pemu_base::IpAddr::v6_of(b), prefix_of(i->ifa_netmask, family)});
    }
  }
  ::freeifaddrs(list);
  return {};
}

// The default route (IPv4 first, else IPv6) and its interface's name.
std::error_code read_route(KnownState& c) {
  auto v4 = default_route(AF_INET);
  if (!v4) return v4.error();
  std::optional<DefaultRoute> route = *v4;
  if (!route) {
    auto v6 = default_route(AF_INET6);
    if (!v6) return v6.error();
    route = *v6;
  }
  c.route.reset();
  if (route) c.route = ChosenRoute{route->family, route->oif, route->prefsrc};
  c.state.default_route_interface.reset();
  if (route) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(route->oif), name)) c.state.default_route_interface = std::string(name);
  }
  return {};
}

std::expected<KnownState, std::error_code> read_full() {
  KnownState c;
  if (auto ec = read_interfaces(c.state)) return std::unexpected(ec);
  derive(c.state);
  if (auto ec = read_route(c)) return std::unexpected(ec);
  return c;
}

}  // namespace

std::expected<State, std::error_code> read_state() {
  auto c = read_full();
  if (!c) return std::unexpected(c.error());
  return std::move(c->state);
}

// What the kernel task shares with the monitor: the published state and the notice count.
struct Feed {
  base::async::WatchSender<State> tx;
  std::atomic<std::uint64_t> notices{0};
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> corrections{0};

  void publish(State s) {
    tx.send_replace(std::move(s));
    published.fetch_add(1, std::memory_order_relaxed);
  }
};

struct Monitor::Impl {
  std::shared_ptr<Feed> feed;
  base::async::WatchReceiver<State> rx;
  std::optional<base::async::AbortOnDropHandle<void>> task;
  std::optional<base::async::RuntimeHandle> home;  // the reader's worker
};

namespace {

// How long after a state built from notices a full read checks it (once for a burst of notices): the kernel
// changes some things without a notice of their own, and a notice may say less than the state shows.
constexpr auto kReconcileAfter = std::chrono::milliseconds(200);

asio::awaitable<void> readable(asio::posix::stream_descriptor& d) {
  co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
}

// The full read replaces the state built from notices when they differ; an equal state is not published again.
void reconcile(Feed& feed, KnownState& cache) {
  auto fresh = read_full();
  if (!fresh) {
    netmon_log()->warn("failed to read the interface state: {}", fresh.error().message());
    return;
  }
  if (fresh->state == cache.state) {
    cache.route = fresh->route;
    return;
  }
  if (netmon_log()->should_log(spdlog::level::debug))
    netmon_log()->debug("interface state corrected by a full read {}", fresh->state.debug());
  cache = std::move(*fresh);
  feed.corrections.fetch_add(1, std::memory_order_relaxed);
  feed.publish(cache.state);
}

// Reads the subscribed socket until the task is aborted. Each relevant batch of notices is applied to the state
// and the state published at once; the default route is read again only when a notice may have changed it, and
// everything is read again when a notice cannot be applied or notices were lost. A full read some time after
// the notices checks what they built.
asio::awaitable<void> watch_kernel(std::shared_ptr<Feed> feed, std::shared_ptr<Fd> fd, KnownState cache) {
  namespace ba = base::async;
  const auto executor = co_await asio::this_coro::executor;
  struct Borrowed {
    asio::posix::stream_descriptor d;
    ~Borrowed() { d.release(); }
  } b{asio::posix::stream_descriptor(executor, fd->fd)};
  std::vector<char> buf(1 << 16);
  std::optional<ba::TimePoint> reconcile_at;
  for (;;) {
    NoticeEffect e;
    try {
      if (reconcile_at) {
        auto ready = co_await ba::timeout_at(ba::steady_clock(), *reconcile_at, readable(b.d));
        // Notices not read yet come first: the full read checks what they build. (Peeking takes a pending
        // ENOBUFS: the notices lost are read in full below.)
        char probe = 0;
        if (!ready && ::recv(fd->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0) {
          if (errno == ENOBUFS) {
            e.relevant = e.full = true;
          } else {
            reconcile_at.reset();
            reconcile(*feed, cache);
            continue;
          }
        }
      } else {
        co_await readable(b.d);
      }
    } catch (const asio::system_error&) {
      co_return;  // the task is aborted, or the socket failed
    }
    for (;;) {
      const ssize_t n = ::recv(fd->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          e.relevant = e.full = true;  // notices were lost: read everything again
          continue;
        }
        break;  // EAGAIN: drained
      }
      if (n == 0) break;
      feed->notices.fetch_add(1, std::memory_order_relaxed);
      apply_notices(cache, buf.data(), static_cast<int>(n), e);
    }
    if (!e.relevant) continue;
    if (e.full) {
      auto fresh = read_full();
      if (!fresh) {
        netmon_log()->warn("failed to read the interface state: {}", fresh.error().message());
        if (!reconcile_at) reconcile_at = ba::steady_clock().now() + kReconcileAfter;  // tried again then
        continue;
      }
      cache = std::move(*fresh);
      reconcile_at.reset();
    } else {
      derive(cache.state);
      if (!reconcile_at) reconcile_at = ba::steady_clock().now() + kReconcileAfter;
      if (e.routes)
        if (auto ec = read_route(cache)) {
          netmon_log()->warn("failed to read the default route: {}", ec.message());
          continue;
        }
    }
    if (netmon_log()->should_log(spdlog::level::trace)) netmon_log()->trace("interface state {}", cache.state.debug());
    feed->publish(cache.state);
    // The watchers just woken go first, and then those they wake in turn (the socket actor runs on this worker
    // and hands a change on to the remote-state actors here too): arming the next wait (a deadline race, whose
    // clock call may wake the clock's thread) is work nobody waits for, and would hold them up behind it.
    try {
      for (int hop = 0; hop < 2; ++hop) co_await asio::post(executor, asio::use_awaitable);
    } catch (const asio::system_error&) {
      co_return;
    }
  }
}

std::shared_ptr<Monitor::Impl> make_impl(State initial) {
  auto impl = std::make_shared<Monitor::Impl>();
  auto [tx, rx] = base::async::watch(std::move(initial));
  impl->feed = std::make_shared<Feed>();
  impl->feed->tx = std::move(tx);
  impl->rx = std::move(rx);
  return impl;
}

}  // namespace

std::expected<std::shared_ptr<Monitor>, std::error_code> Monitor::create(base::async::RuntimeHandle rt) {
  auto fd = std::make_shared<Fd>(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (fd->fd < 0) return std::unexpected(last_error());
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return std::unexpected(last_error());
  // Subscribed before the first read: a change in between is read again, never missed.
  auto first = read_full();
  if (!first) return std::unexpected(first.error());
  auto impl = make_impl(first->state);
  impl->home = rt.pinned();
  impl->task.emplace(impl->home->spawn(watch_kernel(impl->feed, std::move(fd), std::move(*first))).abort_on_drop());
  return std::shared_ptr<Monitor>(new Monitor(std::move(impl)));
}

std::shared_ptr<Monitor> Monitor::scripted(State initial) {
  derive(initial);
  return std::shared_ptr<Monitor>(new Monitor(make_impl(std::move(initial))));
}

Monitor::~Monitor() = default;

std::optional<base::async::RuntimeHandle> Monitor::home() const { return impl_->home; }

State Monitor::current() const { return *impl_->rx.borrow(); }

base::async::WatchReceiver<State> Monitor::watch() const {
  auto rx = impl_->rx;
  rx.mark_unchanged();
  return rx;
}

void Monitor::set(State next) {
  derive(next);
  impl_->feed->publish(std::move(next));
}

void Monitor::close() { impl_->feed->tx.reset(); }

std::uint64_t Monitor::notices() const { return impl_->feed->notices.load(std::memory_order_relaxed); }

std::uint64_t Monitor::published() const { return impl_->feed->published.load(std::memory_order_relaxed); }

std::uint64_t Monitor::corrections() const { return impl_->feed->corrections.load(std::memory_order_relaxed); }

}  // namespace pemu::socket::netmon
