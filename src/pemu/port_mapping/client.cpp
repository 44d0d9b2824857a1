// The port-mapping client: the stand-by state, the request watch the client writes, and the one service task that
// maps, renews at half the lease, removes on deactivation and publishes the external address.
#include "pemu/port_mapping/client.hpp"
#include "pemu/port_mapping/service.hpp"

#include "base/async/blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace pemu::port_mapping {

std::string_view describe(PortMappingErrorKind kind) {
  switch (kind) {
    case PortMappingErrorKind::NoGateway: return "no port-mapping gateway found";
    case PortMappingErrorKind::Refused: return "the gateway refused the mapping";
    case PortMappingErrorKind::NoExternalAddress: return "the gateway gave no usable external address";
    case PortMappingErrorKind::TimedOut: return "the gateway did not answer in time";
    case PortMappingErrorKind::Failed: return "port mapping failed";
  }
  return "port mapping failed";
}

base::async::Duration renew_after(const Mapping& mapping) {
  const base::async::Duration lease =
      mapping.lease > base::async::Duration::zero() ? mapping.lease : std::chrono::seconds(kLeaseSeconds);
  return std::max<base::async::Duration>(lease / 2, std::chrono::seconds(1));
}

namespace {

const auto& logger() {
  static const auto log = base::log::logger("pemu::port_mapping");
  return log;
}

using External = std::optional<pemu_base::SocketAddr>;

// What the client asks of the service; the service acts on the latest value only.
struct Wanted {
  std::uint16_t port = 0;   // 0: not known yet
  bool active = false;      // a mapping is wanted (false after deactivate)
  std::uint64_t asked = 0;  // bumped by every request to map
};

struct Service {
  base::async::WatchReceiver<Wanted> wanted;
  base::async::WatchSender<External> external;
  std::vector<std::shared_ptr<Backend>> backends;
  base::async::Clock* clock;
  base::async::Duration call_bound;

  std::optional<Mapping> live;
  std::shared_ptr<Backend> live_backend;
  std::optional<base::async::TimePoint> renew_at;

  void publish(External value) {
    external.send_if_modified([&](External& v) {
      if (v == value) return false;
      v = std::move(value);
      return true;
    });
  }
};

// One protocol's attempt; on success the mapping is live and published.
asio::awaitable<bool> try_backend(Service& s, std::shared_ptr<Backend> backend, std::uint16_t port,
                                  std::uint16_t prefer) {
  // A call given up on runs on to its end on its blocking thread (the protocol's next call waits for it); a
  // mapping it still gets is removed there, since nobody keeps it alive.
  struct Handoff {
    std::mutex mu;
    bool abandoned = false;  // guarded by mu
  };
  auto handoff = std::make_shared<Handoff>();
  auto job = base::async::spawn_blocking([backend, port, prefer, handoff] {
    auto got = backend->map(port, prefer);
    if (got) {
      std::unique_lock l(handoff->mu);
      if (handoff->abandoned) {
        l.unlock();
        backend->unmap(*got);
      }
    }
    return got;
  });
  auto bounded = base::async::timeout(base::async::steady_clock(), s.call_bound, std::move(job));
  auto ran = co_await std::move(bounded);
  if (!ran) {
    {
      std::lock_guard l(handoff->mu);
      handoff->abandoned = true;
    }
    logger()->warn("port mapping via {} gave no answer in time", backend->name());
    co_return false;
  }
  auto& got = *ran;
  if (!got) {
    logger()->debug("port mapping via {} not run: {}", backend->name(), got.error().to_string());
    co_return false;
  }
  if (!*got) {
    logger()->debug("port mapping via {} failed: {}", backend->name(), got->error().to_string());
    co_return false;
  }
  const Mapping m = **got;
  s.live = m;
  s.live_backend = std::move(backend);
  s.renew_at = s.clock->now() + renew_after(m);
  logger()->debug("port mapped via {}: local port {} external {}", s.live_backend->name(), m.local_port,
                  m.external.to_string());
  s.publish(m.external);
  co_return true;
}

// Maps `port`: a live mapping is renewed through its own protocol first (keeping its public port); otherwise, or
// when that fails, the protocols are tried in order. Publishes the outcome.
asio::awaitable<void> acquire(Service& s, std::uint16_t port) {
  std::shared_ptr<Backend> renewing;
  if (s.live && s.live->local_port == port) {
    renewing = s.live_backend;
    auto first = try_backend(s, renewing, port, s.live->external.port);
    if (co_await std::move(first)) co_return;
  }
  for (const auto& backend : s.backends) {
    if (backend == renewing) continue;
    auto next = try_backend(s, backend, port, 0);
    if (co_await std::move(next)) co_return;
  }
  s.live.reset();
  s.live_backend.reset();
  s.renew_at.reset();
  logger()->debug("no port mapping for local port {}", port);
  s.publish(std::nullopt);
}

// Removes the live mapping, if any, and empties the external address.
asio::awaitable<void> release(Service& s) {
  if (s.live) {
    auto backend = std::move(s.live_backend);
    const Mapping m = *s.live;
    s.live.reset();
    s.renew_at.reset();
    auto job = base::async::spawn_blocking([backend, m] { backend->unmap(m); });
    auto bounded = base::async::timeout(base::async::steady_clock(), s.call_bound, std::move(job));
    auto done = co_await std::move(bounded);
    if (!done) {
      logger()->warn("removing the port mapping via {} gave no answer in time", backend->name());
    } else if (!*done) {
      logger()->debug("removing the port mapping not run: {}", done->error().to_string());
    }
    logger()->debug("port mapping removed: external {}", m.external.to_string());
  }
  s.publish(std::nullopt);
}

asio::awaitable<void> run_service(std::shared_ptr<Service> sp) {
  Service& s = *sp;
  std::uint64_t tried = 0;
  for (;;) {
    Wanted w;
    {
      auto seen = s.wanted.borrow_and_update();
      w = *seen;
    }
    if (!w.active || w.port == 0) {
      if (s.live) co_await release(s);
    } else if (s.live && s.live->local_port != w.port) {
      co_await release(s);
      tried = w.asked;
      co_await acquire(s, w.port);
    } else if (!s.live && w.asked != tried) {
      tried = w.asked;
      co_await acquire(s, w.port);
    } else if (s.live && s.renew_at && s.clock->now() >= *s.renew_at) {
      logger()->trace("renewing the port mapping of local port {}", w.port);
      co_await acquire(s, w.port);
    }
    // A request that arrived while a protocol call ran is acted on at once.
    if (s.wanted.has_changed().value_or(false)) continue;
    bool closed = false;
    if (s.renew_at) {
      auto change = s.wanted.changed();
      auto bounded = base::async::timeout_at(*s.clock, *s.renew_at, std::move(change));
      auto r = co_await std::move(bounded);
      closed = r.has_value() && !r->has_value();
    } else {
      auto change = s.wanted.changed();
      auto r = co_await std::move(change);
      closed = !r.has_value();
    }
    if (closed) break;
  }
  // Every client copy is gone: the mapping goes with them.
  co_await release(s);
}

}  // namespace

struct Client::Inner {
  // Stand-by: both ends of an external-address watch that never changes.
  base::async::WatchSender<External> standby;
  base::async::WatchReceiver<External> external;
  // Enabled: the requests to the service task.
  std::optional<base::async::WatchSender<Wanted>> wanted;

  template <class F>
  void ask(F&& change) {
    if (wanted) wanted->send_modify(std::forward<F>(change));
  }
};

void Client::update_local_port(std::uint16_t port) {
  if (port == 0) return;
  inner_->ask([port](Wanted& w) {
    w.port = port;
    w.active = true;
    ++w.asked;
  });
}

void Client::procure_mapping() {
  inner_->ask([](Wanted& w) {
    w.active = true;
    ++w.asked;
  });
}

void Client::deactivate() {
  inner_->ask([](Wanted& w) { w.active = false; });
}

base::async::WatchReceiver<std::optional<pemu_base::SocketAddr>> Client::watch_external_address() const {
  return inner_->external;
}

bool Client::enabled() const { return inner_->wanted.has_value(); }

Client create_client_with(const base::async::RuntimeHandle& rt, ServiceOptions options) {
  auto inner = std::make_shared<Client::Inner>();
  auto [ext_tx, ext_rx] = base::async::watch<External>(std::nullopt);
  auto [want_tx, want_rx] = base::async::watch<Wanted>(Wanted{});
  inner->external = std::move(ext_rx);
  inner->wanted.emplace(std::move(want_tx));
  auto service = std::make_shared<Service>(Service{std::move(want_rx), std::move(ext_tx), std::move(options.backends),
                                                   options.clock ? options.clock : &base::async::steady_clock(),
                                                   options.call_bound});
  // Detached: the task ends by itself once every client copy is gone (or with the run time).
  (void)rt.spawn(run_service(std::move(service)));
  return Client(std::move(inner));
}

Client create_client(const base::async::RuntimeHandle& rt, std::optional<Config> config) {
  if (!config) {
    auto inner = std::make_shared<Client::Inner>();
    auto [tx, rx] = base::async::watch<External>(std::nullopt);
    inner->standby = std::move(tx);
    inner->external = std::move(rx);
    return Client(std::move(inner));
  }
  ServiceOptions options;
  if (config->enable_nat_pmp) options.backends.push_back(make_nat_pmp_backend());
  if (config->enable_upnp) options.backends.push_back(make_upnp_backend());
  return create_client_with(rt, std::move(options));
}

}  // namespace pemu::port_mapping
