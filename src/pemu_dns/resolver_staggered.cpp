// The staggered lookups: one attempt at once and more at jittered delays, the first success wins.
#include "pemu_dns/resolver.hpp"

#include "base/async/cancel.hpp"
#include "base/async/notify.hpp"
#include "pemu_dns/resolver_guarded.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <functional>
#include <mutex>

namespace pemu_dns {

using namespace detail;

namespace {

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

}  // namespace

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

}  // namespace pemu_dns
