// The staggered lookups: one attempt at once and more at jittered delays, the first success wins.
// Nothing but the attempts runs: the next delayed attempt is a call on the clock, and the operation waits for its
// outcome without a coroutine of its own, so an attempt that succeeds before the first delay leaves one clock
// call to drop and nothing to cancel.
#include "pemu_dns/resolver.hpp"

#include "base/async/sync_mutex.hpp"
#include "pemu_dns/resolver_guarded.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>

namespace pemu_dns {

using namespace detail;

namespace {

template <class T, class E>
using Attempt = std::function<asio::awaitable<std::expected<T, E>>()>;

// The attempts of one staggered operation, side by side on the caller's executor (a strand), touched there only.
template <class T, class E>
struct Stagger : std::enable_shared_from_this<Stagger<T, E>> {
  base::async::Clock* clock = nullptr;
  Attempt<T, E> attempt;
  std::vector<base::async::TimePoint> times;  // of the delayed attempts, from the start
  std::size_t delayed_started = 0;
  std::size_t left = 0;     // attempts that have not failed
  std::size_t running = 0;  // attempt coroutines not ended
  bool finished = false;    // an attempt succeeded, all failed, or the caller was cancelled
  bool cancelled = false;   // the caller was
  bool completed = false;   // the caller has been resumed (or is about to be)
  std::optional<T> win;
  std::vector<E> errors;                          // in the order the attempts failed
  std::deque<asio::cancellation_signal> signals;  // one per started attempt
  std::vector<bool> live;                         // per started attempt: its coroutine has not ended
  std::optional<base::async::Clock::TimerId> timer;  // the next delayed attempt's call
  std::shared_ptr<Alarm<Stagger>> alarm;             // how that call reaches the operation
  asio::any_io_executor executor;                    // dropped once the caller is resumed
  std::move_only_function<void()> resume;

  ~Stagger() {
    if (timer) clock->cancel_call(*timer);
    if (alarm) alarm->close();
  }

  void arm_next() {
    if (delayed_started == times.size()) return;
    timer = clock->call_at(times[delayed_started], [alarm = alarm] {
      alarm->ring([](Stagger& st) { st.start_delayed(); });
    });
  }

  void start_delayed() {
    timer.reset();
    if (finished) return;
    ++delayed_started;
    arm_next();
    start(delayed_started);
  }

  void start(std::size_t k) {
    signals.emplace_back();
    live.push_back(true);
    ++running;
    auto self = this->shared_from_this();
    asio::co_spawn(executor, run_attempt(self, k),
                   asio::bind_cancellation_slot(signals.back().slot(),
                                                asio::bind_executor(executor, [self, k](std::exception_ptr) {
                                                  self->ended(k);
                                                })));
  }

  static asio::awaitable<void> run_attempt(std::shared_ptr<Stagger> st, std::size_t k) {
    auto body = st->attempt();
    auto r = co_await std::move(body);
    st->finish(k, std::move(r));
  }

  // Attempt `k` gave its outcome (it is still running: it is not cancelled).
  void finish(std::size_t k, std::expected<T, E> r) {
    if (finished) return;
    if (r) {
      win.emplace(std::move(*r));
      finished = true;
    } else {
      errors.push_back(std::move(r.error()));
      if (--left == 0) finished = true;
    }
    if (finished) stop_all(k);
  }

  // Drops the next delayed attempt and cancels the running ones but `except`.
  void stop_all(std::size_t except) {
    if (timer) clock->cancel_call(*timer);
    timer.reset();
    alarm->close();
    for (std::size_t i = 0; i < signals.size(); ++i)
      if (live[i] && i != except) signals[i].emit(asio::cancellation_type::terminal);
  }

  void ended(std::size_t k) {
    live[k] = false;
    signals[k].slot().clear();
    --running;
    if (finished && running == 0 && !completed) complete(false);
  }

  // Resumes the caller, inline (from an attempt's end, on the executor) or posted.
  void complete(bool post) {
    completed = true;
    auto r = std::move(resume);
    auto ex = std::exchange(executor, asio::any_io_executor());
    if (post)
      asio::post(ex, std::move(r));
    else
      r();
  }
};

// The caller's cancellation: the attempts are cancelled and waited for, then the caller sees operation_aborted.
template <class T, class E>
struct StaggerOuterCancel {
  std::shared_ptr<Stagger<T, E>> st;
  void operator()(asio::cancellation_type type) {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    if (st->completed || st->cancelled) return;
    st->cancelled = true;
    st->finished = true;
    st->stop_all(st->signals.size());
    if (st->running == 0) st->complete(true);
  }
};

// One attempt at once and one per delay (each jittered once, all counted from the start); the first success
// wins and the attempts still running are cancelled; when all fail, every error in the order of failure. The
// result is given once every attempt has ended, so that nothing outlives the operation.
template <class T, class E>
asio::awaitable<std::expected<T, StaggeredError<E>>> stagger_call(base::async::Clock* clock, Attempt<T, E> attempt,
                                                                  std::span<const std::uint64_t> delays_ms) {
  auto st = std::make_shared<Stagger<T, E>>();
  st->clock = clock;
  st->attempt = std::move(attempt);
  st->left = delays_ms.size() + 1;
  st->errors.reserve(st->left);
  const auto start = clock->now();
  st->times.reserve(delays_ms.size());
  for (const auto d : delays_ms) st->times.push_back(start + add_jitter(d));
  base::async::detail::check_no_sync_lock();
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&st](auto handler) {
        st->executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        st->resume = [h = std::move(handler)]() mutable { std::move(h)(); };
        if (slot.is_connected()) slot.template emplace<StaggerOuterCancel<T, E>>(StaggerOuterCancel<T, E>{st});
        st->alarm = std::make_shared<Alarm<Stagger<T, E>>>(st->executor, st);
        st->arm_next();
        st->start(0);
      },
      asio::use_awaitable);
  co_await std::move(wait);
  if (st->cancelled) throw std::system_error(asio::error::operation_aborted);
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
