// The happy-eyeballs dial. The address stream and the TCP attempts run as child coroutines on the caller's
// executor and report through two channels; the dial's own loop selects over them in a fixed order (attempts,
// then addresses), with the stagger or preferred-family timer as a deadline around that selection.
//
// requires: the caller's executor runs one handler at a time (a run time's task strand); the children and the
// cancellation signals below are touched only from it.
#include "pemu_relay/client/happy_eyeballs.hpp"

#include "base/async/channel.hpp"
#include "base/async/notify.hpp"
#include "base/async/select.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "pemu_dns/resolver.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <system_error>
#include <tuple>
#include <memory>
#include <variant>

namespace pemu::relay::client {

namespace {

using asio::ip::tcp;
using base::async::Clock;
using base::async::TimePoint;

using DnsItem = std::expected<pemu_base::IpAddr, pemu_dns::DnsError>;

struct AttemptDone {
  std::uint64_t id = 0;
  std::expected<tcp::socket, DialError> result;
};

// What the children share with the dial: their cancellation signals and how many still run. Kept alive by every
// child's completion handler, so that a signal outlives the operation it is bound to.
struct Children {
  std::list<std::pair<std::uint64_t, asio::cancellation_signal>> signals;  // attempt id (0: the address stream)
  std::size_t live = 0;
  base::async::Notify idle;  // raised when `live` drops to 0

  asio::cancellation_signal& add(std::uint64_t id) {
    ++live;
    return signals.emplace_back(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple()).second;
  }
  void done(std::uint64_t id) {
    for (auto it = signals.begin(); it != signals.end(); ++it)
      if (it->first == id) {
        signals.erase(it);
        break;
      }
    if (--live == 0) idle.notify_waiters();
  }
  void cancel_all() {
    // Emitting may finish a child inline, which erases its entry: walk over a copy of the ids.
    std::vector<std::uint64_t> ids;
    for (auto& [id, sig] : signals) ids.push_back(id);
    for (auto id : ids)
      for (auto& [sid, sig] : signals)
        if (sid == id) {
          sig.emit(asio::cancellation_type::terminal);
          break;
        }
  }
};

// Waits until every child has ended.
asio::awaitable<void> wait_idle(std::shared_ptr<Children> c) {
  for (;;) {
    auto woken = c->idle.notified();
    if (c->live == 0) co_return;
    co_await std::move(woken);
  }
}

// Cancels the children still running when the dial ends, however it ends.
struct CancelOnExit {
  std::shared_ptr<Children> children;
  ~CancelOnExit() { children->cancel_all(); }
};

tcp::endpoint to_endpoint(const pemu_base::IpAddr& ip, std::uint16_t port) {
  if (ip.v6) return tcp::endpoint(asio::ip::address_v6(ip.ip), port);
  return tcp::endpoint(asio::ip::address_v4({ip.ip[0], ip.ip[1], ip.ip[2], ip.ip[3]}), port);
}

pemu_base::SocketAddr to_socket_addr(const pemu_base::IpAddr& ip, std::uint16_t port) {
  if (ip.v6) return pemu_base::SocketAddr::v6_of(ip.ip, port);
  return pemu_base::SocketAddr::v4_of({ip.ip[0], ip.ip[1], ip.ip[2], ip.ip[3]}, port);
}

// The connect's own error; a cancelled connect throws, as the kit's waits do, so that the attempt limit that
// cancelled it reads as the limit and not as a socket error.
asio::awaitable<std::error_code> connect_once(tcp::socket& sock, tcp::endpoint ep) {
  std::error_code ec;
  auto op = sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  co_return ec;
}

// One TCP attempt under the attempt limit; its outcome goes to `tx`.
asio::awaitable<void> run_attempt(Clock& clock, tcp::endpoint ep, std::uint64_t id,
                                  base::async::Sender<AttemptDone> tx) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto op = connect_once(sock, ep);
  auto limited = base::async::timeout(clock, kAttemptTimeout, std::move(op));
  auto r = co_await std::move(limited);
  AttemptDone done{id, std::unexpected(DialError::timeout(kAttemptTimeout))};
  if (r) {
    if (*r) done.result = std::unexpected(DialError::io(*r));
    else done.result = std::move(sock);
  }
  (void)tx.try_send(std::move(done));
}

// Forwards the address stream into `tx`; the channel closes (the end of the stream) when this returns.
asio::awaitable<void> pump_addresses(pemu_dns::HostAddrStream stream, base::async::Sender<DnsItem> tx) {
  for (;;) {
    auto next = stream.next();
    auto item = co_await std::move(next);
    if (!item) co_return;
    (void)tx.try_send(std::move(*item));
  }
}

IpFamily family_of(const pemu_base::IpAddr& a) { return a.v6 ? IpFamily::V6 : IpFamily::V4; }

}  // namespace

std::optional<pemu_base::IpAddr> pop_family(std::deque<pemu_base::IpAddr>& queue, IpFamily& family) {
  if (queue.empty()) return std::nullopt;
  auto it = queue.begin();
  for (auto f = queue.begin(); f != queue.end(); ++f)
    if (family_of(*f) == family) {
      it = f;
      break;
    }
  pemu_base::IpAddr out = *it;
  queue.erase(it);
  family = family == IpFamily::V6 ? IpFamily::V4 : IpFamily::V6;
  return out;
}

namespace {

// The selection itself; its children are left running for the caller to stop.
asio::awaitable<std::expected<tcp::socket, DialError>> dial_loop(const pemu_dns::DnsResolver& dns,
                                                                const base::url::Url& url, std::uint16_t port_value,
                                                                bool prefer_ipv6, const HappyEyeballsOptions& options,
                                                                Clock& clock, std::shared_ptr<Children> children) {
  static const auto log = base::log::logger("pemu_relay::client::happy_eyeballs");
  const std::optional<std::uint16_t> port = port_value;
  auto ex = co_await asio::this_coro::executor;

  auto [dns_tx, dns_rx] = base::async::unbounded_channel<DnsItem>();
  auto [done_tx, done_rx] = base::async::unbounded_channel<AttemptDone>();
  {
    auto& sig = children->add(0);
    asio::co_spawn(ex, pump_addresses(dns.resolve_host_all(url, kDialDnsTimeout), std::move(dns_tx)),
                   asio::bind_cancellation_slot(sig.slot(), [children](std::exception_ptr) { children->done(0); }));
  }

  const IpFamily preferred = prefer_ipv6 ? IpFamily::V6 : IpFamily::V4;
  std::deque<pemu_base::IpAddr> queue;
  IpFamily next_family = preferred;
  std::size_t in_flight = 0;
  std::uint64_t next_id = 1;
  std::optional<TimePoint> delay;  // armed timer
  bool dns_done = false;
  bool started = false;
  std::optional<DialError> last_error;

  while (!dns_done || !queue.empty() || in_flight > 0) {
    if (!delay) {
      if (auto addr = pop_family(queue, next_family)) {
        const std::uint64_t id = next_id++;
        const auto sa = to_socket_addr(*addr, *port);
        log->info("connect addr={}", sa.to_string());
        if (options.on_attempt) options.on_attempt(sa);
        auto& sig = children->add(id);
        asio::co_spawn(ex, run_attempt(clock, to_endpoint(*addr, *port), id, done_tx),
                       asio::bind_cancellation_slot(sig.slot(), [children, id](std::exception_ptr) { children->done(id); }));
        ++in_flight;
        started = true;
        delay = clock.now() + kAttemptStagger;
      }
    }

    using Event = std::variant<std::optional<AttemptDone>, std::optional<DnsItem>>;
    auto sel = base::async::select(base::async::when(in_flight > 0, base::async::recv(done_rx)),
                                   base::async::when(!dns_done, base::async::recv(dns_rx)));
    Event ev;
    if (delay) {
      auto bounded = base::async::timeout_at(clock, *delay, std::move(sel));
      auto r = co_await std::move(bounded);
      if (!r) {
        delay.reset();  // the next pass starts the next attempt
        continue;
      }
      ev = std::move(*r);
    } else {
      ev = co_await std::move(sel);
    }

    if (ev.index() == 0) {
      auto& done = std::get<0>(ev);
      if (!done) continue;  // never closed: the dial holds a sender
      --in_flight;
      if (done->result) co_return std::move(*done->result);
      log->debug("connect attempt failed: {}", done->result.error().to_string());
      last_error = std::move(done->result.error());
      if (in_flight == 0) delay.reset();
      continue;
    }
    auto& item = std::get<1>(ev);
    if (!item) {
      dns_done = true;
      if (!started) delay.reset();
      continue;
    }
    if (!*item) {
      last_error = DialError::dns(std::move(item->error()));
      continue;
    }
    queue.push_back(**item);
    if (!started) {
      if (family_of(**item) == preferred) delay.reset();
      else if (!delay) delay = clock.now() + kPreferredFamilyWait;
    }
  }
  if (last_error) co_return std::unexpected(std::move(*last_error));
  co_return std::unexpected(DialError::dns(pemu_dns::DnsError(pemu_dns::DnsErrorKind::NoResponse)));
}

}  // namespace

asio::awaitable<std::expected<tcp::socket, DialError>> dial_happy_eyeballs(const pemu_dns::DnsResolver& dns,
                                                                          const base::url::Url& url,
                                                                          std::optional<std::uint16_t> port,
                                                                          bool prefer_ipv6,
                                                                          HappyEyeballsOptions options) {
  if (!port) co_return std::unexpected(DialError(DialError::InvalidTargetPort));
  Clock& clock = options.clock ? *options.clock : base::async::steady_clock();
  auto children = std::make_shared<Children>();
  // The caller's own cancellation ends here without waiting: the children are stopped all the same.
  CancelOnExit cancel_on_exit{children};
  auto dialling = dial_loop(dns, url, *port, prefer_ipv6, options, clock, children);
  auto result = co_await std::move(dialling);
  // The attempts still in flight and the address stream are dropped; they are gone before the dial returns, so
  // nothing of it touches the clock afterwards.
  children->cancel_all();
  auto settling = wait_idle(children);
  co_await std::move(settling);
  co_return result;
}

}  // namespace pemu::relay::client
