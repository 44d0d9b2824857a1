// DnsResolver: guarded lookups (deadline, restart on reset), combined and staggered forms, resolve_host_all.
#include "pemu_dns/resolver.hpp"

#include "base/async/cancel.hpp"
#include "base/async/notify.hpp"
#include "base/async/timeout.hpp"
#include "base/url.hpp"
#include "pemu_dns/ares_resolver.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <random>

namespace pemu_dns {

struct DnsResolver::Inner {
  base::async::Notify reset_notify;
  std::atomic<std::uint64_t> resets{0};
  base::async::Clock* clock;

  // The current implementation. The lock is held only to copy or swap the pointer, never across a lookup.
  // (libstdc++ 12's std::atomic<std::shared_ptr> releases its internal lock on load with a relaxed store, which
  // does not order the load before a later swap.)
  std::shared_ptr<Resolver> load() const {
    std::lock_guard l(mu);
    return current;
  }
  // Replaces the implementation only if it is still `expected`.
  bool swap_if(const std::shared_ptr<Resolver>& expected, std::shared_ptr<Resolver> fresh) {
    std::lock_guard l(mu);
    if (current != expected) return false;
    current.swap(fresh);  // the old one goes with `fresh`, after the lock is released
    return true;
  }
  mutable std::mutex mu;
  std::shared_ptr<Resolver> current;  // guarded by mu
};

Duration add_jitter(std::uint64_t delay_ms) {
  if (delay_ms == 0) return Duration::zero();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::uint64_t j = delay_ms > std::numeric_limits<std::uint64_t>::max() / 40
                              ? std::numeric_limits<std::uint64_t>::max()
                              : delay_ms * 40;
  const std::uint64_t range = j / 100;
  const std::uint64_t half = j / 200;
  const std::uint64_t r = range == 0 ? 0 : rng() % range;
  const std::uint64_t base_ms = delay_ms > half ? delay_ms - half : 0;
  const std::uint64_t ms = base_ms > std::numeric_limits<std::uint64_t>::max() - r
                               ? std::numeric_limits<std::uint64_t>::max()
                               : base_ms + r;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ull << 40)));
}

IpAddrs LookupIter::all() const {
  IpAddrs out = v4;
  out.insert(out.end(), v6.begin(), v6.end());
  return out;
}

std::string endpoint_record_name(const pemu_base::PublicKey& id, std::string_view origin) {
  std::string out = "_pemu.";
  out += id.to_z32();
  out += '.';
  out += origin;
  return out;
}

namespace {

using Inner = DnsResolver::Inner;
template <class T>
using DnsResult = std::expected<T, DnsError>;

// The first of the two to end; the other is cancelled. When both end by cancellation (the caller's), the
// operation_aborted comes out as itself, as deadlines expect, not wrapped in multiple_exceptions.
template <class T>
asio::awaitable<std::variant<T, std::monostate>> race(asio::awaitable<T> op, asio::awaitable<void> other) {
  using namespace asio::experimental::awaitable_operators;
  auto both = std::move(op) || std::move(other);
  try {
    co_return co_await std::move(both);
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
}

enum class Kind { A, Aaaa, Txt };

template <class T>
asio::awaitable<DnsResult<T>> call(Resolver& r, Kind kind, std::string host) {
  if constexpr (std::is_same_v<T, IpAddrs>) {
    if (kind == Kind::A) return r.lookup_ipv4(std::move(host));
    return r.lookup_ipv6(std::move(host));
  } else {
    return r.lookup_txt(std::move(host));
  }
}

// One lookup with a deadline; a reset while it waits starts it again on the new implementation with a full
// deadline. The subscription to resets is taken before the snapshot, so no reset after the snapshot is missed.
// The lookup's result wins over a reset or the deadline reached at the same time; a reset wins over the deadline.
template <class T>
asio::awaitable<DnsResult<T>> guarded(std::shared_ptr<Inner> in, Kind kind, std::string host, Duration timeout) {
  for (;;) {
    auto reset = in->reset_notify.notified();
    const std::shared_ptr<Resolver> snap = in->load();
    const auto deadline = in->clock->now() + timeout;
    auto lookup = call<T>(*snap, kind, host);
    auto raced = race(std::move(lookup), std::move(reset));
    auto bounded = base::async::timeout_at(*in->clock, deadline, std::move(raced));
    auto r = co_await std::move(bounded);
    if (!r) co_return std::unexpected(DnsError(DnsErrorKind::Timeout));
    if (r->index() == 0) co_return std::get<0>(std::move(*r));
  }
}

// The attempts of one staggered operation, run side by side on the caller's executor.
template <class T, class E>
struct Stagger {
  explicit Stagger(std::size_t n) : left(n) { errors.reserve(n); }
  std::mutex mu;
  std::size_t left;            // guarded by mu; attempts that have not failed
  std::size_t running = 0;     // guarded by mu; coroutines of the operation (attempts, starter) not ended
  bool finished = false;       // guarded by mu
  std::optional<T> win;        // guarded by mu
  std::vector<E> errors;       // guarded by mu, in the order the attempts failed
  base::async::Notify done;
  base::async::CancellationToken token;

  void finish(std::expected<T, E> r) {
    std::lock_guard l(mu);
    if (finished) return;
    if (r) {
      win.emplace(std::move(*r));
      finished = true;
    } else {
      errors.push_back(std::move(r.error()));
      if (--left == 0) finished = true;
    }
    if (finished) {
      token.cancel();
      done.notify_waiters();
    }
  }

  void exited() {
    std::lock_guard l(mu);
    if (--running == 0) done.notify_waiters();
  }
};

template <class T, class E>
using Attempt = std::function<asio::awaitable<std::expected<T, E>>()>;

// Runs one attempt unless the operation is decided first.
template <class T, class E>
asio::awaitable<void> run_attempt(std::shared_ptr<Stagger<T, E>> st, Attempt<T, E> attempt) {
  // Ends the attempt however this coroutine ends.
  struct Exit {
    Stagger<T, E>* st;
    ~Exit() { st->exited(); }
  } exit{st.get()};
  auto body = attempt();
  auto cancelled = st->token.cancelled();
  auto raced = race(std::move(body), std::move(cancelled));
  auto r = co_await std::move(raced);
  if (r.index() == 0) st->finish(std::get<0>(std::move(r)));
}

// Starts the delayed attempts at their times, one sleep at a time, until the operation is decided.
template <class T, class E>
asio::awaitable<void> start_delayed(std::shared_ptr<Stagger<T, E>> st, base::async::Clock* clock,
                                    std::vector<base::async::TimePoint> times, Attempt<T, E> attempt) {
  struct Exit {
    Stagger<T, E>* st;
    ~Exit() { st->exited(); }
  } exit{st.get()};
  auto ex = co_await asio::this_coro::executor;
  for (const auto at : times) {
    using namespace asio::experimental::awaitable_operators;
    auto sleep = clock->sleep_until(at);
    auto cancelled = st->token.cancelled();
    auto raced = std::move(sleep) || std::move(cancelled);
    auto r = co_await std::move(raced);
    if (r.index() != 0) co_return;
    {
      std::lock_guard l(st->mu);
      if (st->finished) co_return;
      ++st->running;
    }
    asio::co_spawn(ex, run_attempt<T, E>(st, attempt), asio::detached);
  }
}

// One attempt at once and one per delay (each jittered once, all counted from the start); the first success
// wins and the attempts still running are cancelled; when all fail, every error in the order of failure.
template <class T, class E>
asio::awaitable<std::expected<T, StaggeredError<E>>> stagger_call(base::async::Clock* clock, Attempt<T, E> attempt,
                                                                  std::span<const std::uint64_t> delays_ms) {
  const std::size_t n = delays_ms.size() + 1;
  auto st = std::make_shared<Stagger<T, E>>(n);
  base::async::CancelOnDrop cancel_rest(st->token);
  auto ex = co_await asio::this_coro::executor;
  const auto start = clock->now();
  std::vector<base::async::TimePoint> times;
  times.reserve(delays_ms.size());
  for (const auto d : delays_ms) times.push_back(start + add_jitter(d));
  st->running = delays_ms.empty() ? 1 : 2;  // the first attempt, and the starter of the others
  if (!delays_ms.empty())
    asio::co_spawn(ex, start_delayed<T, E>(st, clock, std::move(times), attempt), asio::detached);
  asio::co_spawn(ex, run_attempt<T, E>(st, std::move(attempt)), asio::detached);
  // The result is known once an attempt succeeded or all failed; what still runs is then cancelled and waited
  // for, so that nothing outlives the operation.
  for (;;) {
    auto woken = st->done.notified();
    {
      std::lock_guard l(st->mu);
      if (st->finished && st->running == 0) break;
    }
    co_await std::move(woken);
  }
  std::lock_guard l(st->mu);
  if (st->win) co_return std::move(*st->win);
  co_return std::unexpected(StaggeredError<E>{std::move(st->errors)});
}

asio::awaitable<DnsResult<LookupIter>> both_families(std::shared_ptr<Inner> in, std::string host, Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto v4 = guarded<IpAddrs>(in, Kind::A, host, timeout);
  auto v6 = guarded<IpAddrs>(in, Kind::Aaaa, host, timeout);
  auto both = std::move(v4) && std::move(v6);
  auto [r4, r6] = co_await std::move(both);
  if (r4 && r6) co_return LookupIter{std::move(*r4), std::move(*r6)};
  if (r4) co_return LookupIter{std::move(*r4), {}};
  if (r6) co_return LookupIter{{}, std::move(*r6)};
  co_return std::unexpected(DnsError::resolve_both(std::move(r4.error()), std::move(r6.error())));
}

asio::awaitable<std::expected<pemu_base::EndpointInfo, LookupError>> endpoint_lookup(std::shared_ptr<Inner> in,
                                                                                     pemu_base::PublicKey id,
                                                                                     std::string origin) {
  const std::string name = endpoint_record_name(id, origin);
  auto op = guarded<std::vector<TxtRecordData>>(in, Kind::Txt, name, kLookupTimeout);
  auto records = co_await std::move(op);
  if (!records) co_return std::unexpected(LookupError(LookupErrorKind::LookupFailed, std::move(records.error())));
  auto info = endpoint_info_from_txt_lookup(name, *records);
  if (!info) co_return std::unexpected(LookupError(LookupErrorKind::ParseError, std::move(info.error())));
  co_return std::move(*info);
}

}  // namespace

// --- builder ---

DnsResolverBuilder& DnsResolverBuilder::nameservers(std::vector<NameserverConfig> servers) {
  s_.nameservers = std::move(servers);
  return *this;
}
DnsResolverBuilder& DnsResolverBuilder::fallback_nameservers(std::vector<NameserverConfig> servers) {
  s_.fallback_nameservers = std::move(servers);
  return *this;
}
DnsResolverBuilder& DnsResolverBuilder::use_system_config(bool on) {
  s_.use_system_config = on;
  return *this;
}
DnsResolverBuilder& DnsResolverBuilder::fallback_mode(std::optional<FallbackMode> mode) {
  s_.fallback_mode = mode;
  return *this;
}
DnsResolverBuilder& DnsResolverBuilder::clock(base::async::Clock& clock) {
  clock_ = &clock;
  return *this;
}

DnsResolver DnsResolverBuilder::build() const {
  return DnsResolver::with_resolver(detail::make_ares_resolver(s_), clock_ ? *clock_ : base::async::steady_clock());
}

// --- resolver ---

DnsResolver DnsResolver::default_resolver() { return builder().build(); }

DnsResolver DnsResolver::with_resolver(std::shared_ptr<Resolver> impl, base::async::Clock& clock) {
  auto in = std::make_shared<Inner>();
  in->current = std::move(impl);
  in->clock = &clock;
  return DnsResolver(std::move(in));
}

asio::awaitable<DnsResult<IpAddrs>> DnsResolver::lookup_ipv4(std::string host, Duration timeout) const {
  return guarded<IpAddrs>(inner_, Kind::A, std::move(host), timeout);
}
asio::awaitable<DnsResult<IpAddrs>> DnsResolver::lookup_ipv6(std::string host, Duration timeout) const {
  return guarded<IpAddrs>(inner_, Kind::Aaaa, std::move(host), timeout);
}
asio::awaitable<DnsResult<std::vector<TxtRecordData>>> DnsResolver::lookup_txt(std::string host,
                                                                               Duration timeout) const {
  return guarded<std::vector<TxtRecordData>>(inner_, Kind::Txt, std::move(host), timeout);
}
asio::awaitable<DnsResult<LookupIter>> DnsResolver::lookup_ipv4_ipv6(std::string host, Duration timeout) const {
  return both_families(inner_, std::move(host), timeout);
}
asio::awaitable<std::expected<pemu_base::EndpointInfo, LookupError>> DnsResolver::lookup_endpoint_by_id(
    const pemu_base::PublicKey& id, std::string origin) const {
  return endpoint_lookup(inner_, id, std::move(origin));
}

asio::awaitable<std::expected<IpAddrs, StaggeredError<DnsError>>> DnsResolver::lookup_ipv4_staggered(
    std::string host, Duration timeout, std::span<const std::uint64_t> delays_ms) const {
  Attempt<IpAddrs, DnsError> a = [in = inner_, host, timeout] { return guarded<IpAddrs>(in, Kind::A, host, timeout); };
  return stagger_call<IpAddrs, DnsError>(inner_->clock, std::move(a), delays_ms);
}
asio::awaitable<std::expected<IpAddrs, StaggeredError<DnsError>>> DnsResolver::lookup_ipv6_staggered(
    std::string host, Duration timeout, std::span<const std::uint64_t> delays_ms) const {
  Attempt<IpAddrs, DnsError> a = [in = inner_, host, timeout] {
    return guarded<IpAddrs>(in, Kind::Aaaa, host, timeout);
  };
  return stagger_call<IpAddrs, DnsError>(inner_->clock, std::move(a), delays_ms);
}
asio::awaitable<std::expected<LookupIter, StaggeredError<DnsError>>> DnsResolver::lookup_ipv4_ipv6_staggered(
    std::string host, Duration timeout, std::span<const std::uint64_t> delays_ms) const {
  Attempt<LookupIter, DnsError> a = [in = inner_, host, timeout] { return both_families(in, host, timeout); };
  return stagger_call<LookupIter, DnsError>(inner_->clock, std::move(a), delays_ms);
}
asio::awaitable<std::expected<pemu_base::EndpointInfo, StaggeredError<LookupError>>>
DnsResolver::lookup_endpoint_by_id_staggered(const pemu_base::PublicKey& id, std::string origin,
                                             std::span<const std::uint64_t> delays_ms) const {
  Attempt<pemu_base::EndpointInfo, LookupError> a = [in = inner_, id, origin] {
    return endpoint_lookup(in, id, origin);
  };
  return stagger_call<pemu_base::EndpointInfo, LookupError>(inner_->clock, std::move(a), delays_ms);
}

void DnsResolver::reset() const {
  const std::shared_ptr<Resolver> snap = inner_->load();
  std::shared_ptr<Resolver> fresh = snap->reset();
  if (inner_->swap_if(snap, std::move(fresh))) {
    inner_->resets.fetch_add(1);
    inner_->reset_notify.notify_waiters();
  }
}

void DnsResolver::clear_cache() const { inner_->load()->clear_cache(); }
std::uint64_t DnsResolver::resets() const { return inner_->resets.load(); }
std::string DnsResolver::debug() const { return "DnsResolver { inner: " + inner_->load()->debug() + " }"; }

// --- resolve_host_all ---

struct HostAddrStream::State {
  std::shared_ptr<Inner> in;
  std::string host;
  Duration timeout{};
  bool started = false;
  std::mutex mu;
  std::deque<pemu_base::IpAddr> queue;          // guarded by mu
  std::optional<DnsResult<IpAddrs>> result[2];  // guarded by mu; IPv4, IPv6
  std::optional<DnsError> immediate;            // an error known without a lookup
  bool yielded = false;
  bool finished = false;
  base::async::Notify changed;
  base::async::CancellationToken token;
};

namespace {

asio::awaitable<void> host_family(std::shared_ptr<HostAddrStream::State> s, int family) {
  auto op = guarded<IpAddrs>(s->in, family == 0 ? Kind::A : Kind::Aaaa, s->host, s->timeout);
  auto cancelled = s->token.cancelled();
  auto raced = race(std::move(op), std::move(cancelled));
  auto r = co_await std::move(raced);
  if (r.index() != 0) co_return;
  std::lock_guard l(s->mu);
  auto& res = std::get<0>(r);
  if (res) s->queue.insert(s->queue.end(), res->begin(), res->end());
  s->result[family] = std::move(res);
  s->changed.notify_waiters();
}

}  // namespace

HostAddrStream::HostAddrStream(HostAddrStream&&) noexcept = default;
HostAddrStream& HostAddrStream::operator=(HostAddrStream&& o) noexcept {
  if (this != &o) {
    if (s_) s_->token.cancel();
    s_ = std::move(o.s_);
  }
  return *this;
}
HostAddrStream::~HostAddrStream() {
  if (s_) s_->token.cancel();
}

asio::awaitable<std::optional<std::expected<pemu_base::IpAddr, DnsError>>> HostAddrStream::next() {
  auto s = s_;
  if (!s->started) {
    s->started = true;
    if (!s->host.empty() && !s->immediate && s->queue.empty()) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, host_family(s, 0), asio::detached);
      asio::co_spawn(ex, host_family(s, 1), asio::detached);
    } else {
      s->finished = s->queue.empty() && !s->immediate;
    }
  }
  for (;;) {
    auto woken = s->changed.notified();
    {
      std::lock_guard l(s->mu);
      if (!s->queue.empty()) {
        auto a = s->queue.front();
        s->queue.pop_front();
        s->yielded = true;
        co_return a;
      }
      if (s->finished) co_return std::nullopt;
      if (s->immediate) {
        s->finished = true;
        co_return std::unexpected(std::move(*s->immediate));
      }
      if (s->host.empty()) {  // a literal, all given
        s->finished = true;
        co_return std::nullopt;
      }
      if (s->result[0] && s->result[1]) {
        s->finished = true;
        auto& r4 = *s->result[0];
        auto& r6 = *s->result[1];
        if (r4 || r6) {
          if (s->yielded) co_return std::nullopt;
          co_return std::unexpected(DnsError(DnsErrorKind::NoResponse));
        }
        co_return std::unexpected(DnsError::resolve_both(std::move(r4.error()), std::move(r6.error())));
      }
    }
    co_await std::move(woken);
  }
}

HostAddrStream DnsResolver::resolve_host_all(const base::url::Url& url, Duration timeout) const {
  auto s = std::make_shared<HostAddrStream::State>();
  s->in = inner_;
  s->timeout = timeout;
  const auto& host = url.host();
  if (!host || host->kind == base::url::HostKind::Empty) {
    s->immediate = DnsError(DnsErrorKind::MissingHost);
  } else if (host->kind == base::url::HostKind::Ipv4) {
    const std::uint32_t v = host->ipv4;
    s->queue.push_back(pemu_base::IpAddr::v4_of({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}));
  } else if (host->kind == base::url::HostKind::Ipv6) {
    std::array<std::uint8_t, 16> b;
    for (std::size_t i = 0; i < 8; ++i) {
      b[2 * i] = static_cast<std::uint8_t>(host->ipv6[i] >> 8);
      b[2 * i + 1] = static_cast<std::uint8_t>(host->ipv6[i]);
    }
    s->queue.push_back(pemu_base::IpAddr::v6_of(b));
  } else {
    s->host = host->text;
  }
  return HostAddrStream(std::move(s));
}

}  // namespace pemu_dns
