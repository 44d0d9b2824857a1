// Internal to pemu_dns: the resolver's shared state and the guarded lookup that every form is built from.
#pragma once

#include "base/async/clock.hpp"
#include "pemu_dns/resolver.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include <array>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace pemu_dns {

namespace detail {

// What another thread (the clock's) holds of an operation on a strand: the operation's executor while it waits
// for that thread, and a weak reference followed on that executor only. The executor is dropped when the
// operation no longer waits, always before its run time can shut down, so that no asio object outlives the run
// time on the other thread and the operation is never destroyed there.
template <class S>
class Alarm {
 public:
  Alarm(asio::any_io_executor ex, std::weak_ptr<S> target) : ex_(std::move(ex)), target_(std::move(target)) {}
  // Any thread: `f(S&)` runs on the operation's executor, unless the alarm was closed or the operation is gone.
  template <class F>
  void ring(F f) {
    std::lock_guard l(mu_);
    if (!ex_) return;
    asio::post(*ex_, [w = target_, f = std::move(f)]() mutable {
      if (auto s = w.lock()) f(*s);
    });
  }
  void close() {
    std::lock_guard l(mu_);
    ex_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<asio::any_io_executor> ex_;  // guarded by mu_
  std::weak_ptr<S> target_;
};

// One run of a guarded lookup on one implementation (or of the two lookups of a combined one, which share the
// deadline and the resets): each lookup a child coroutine with a cancellation signal of its own, which the
// deadline, a reset or the caller's own cancellation emits. Nothing waits beside the lookups: the deadline is a
// call on the clock and a reset finds the run in the resolver's list, so lookups that answer in time end without
// anything to cancel.
// Touched on the lookups' executor (a strand) only, except `mu` with what it guards and `reset_seen`.
struct GuardRun : std::enable_shared_from_this<GuardRun> {
  enum class Why { Reset, Deadline };
  static constexpr std::size_t kMaxLookups = 2;

  // Any thread: stops the lookups for `why` on their executor, unless they have ended.
  void stop(Why why) {
    std::lock_guard l(mu);
    if (!ex) return;
    asio::post(*ex, [weak = weak_from_this(), why] {
      auto run = weak.lock();
      if (!run || run->ended) return;
      (why == Why::Reset ? run->reset : run->timed_out) = true;
      run->emit(asio::cancellation_type::terminal);
    });
  }
  void emit(asio::cancellation_type type) {
    for (std::size_t i = 0; i < kMaxLookups; ++i)
      if (live[i]) signals[i].emit(type);
  }

  std::mutex mu;
  std::optional<asio::any_io_executor> ex;  // guarded by mu; set while the lookups run, dropped when they end
  bool reset_seen = false;                  // guarded by the resolver's Inner::mu

  std::array<asio::cancellation_signal, kMaxLookups> signals;
  std::array<bool, kMaxLookups> live{};  // the lookup's coroutine has not ended
  std::size_t running = 0;
  bool ended = false;      // every lookup's coroutine has ended
  bool reset = false;      // a reset stopped them
  bool timed_out = false;  // the deadline stopped them
  bool cancelled = false;  // the caller itself was cancelled
  std::exception_ptr error;  // the first exception a lookup's coroutine ended with
  std::optional<base::async::Clock::TimerId> timer;
  std::move_only_function<void()> resume;
};

}  // namespace detail

struct DnsResolver::Inner {
  std::atomic<std::uint64_t> resets{0};
  base::async::Clock* clock;

  // The current implementation. The lock is held only to copy or swap the pointer and to keep the list of runs,
  // never across a lookup. (libstdc++ 12's std::atomic<std::shared_ptr> releases its internal lock on load with a
  // relaxed store, which does not order the load before a later swap.)
  std::shared_ptr<Resolver> load() const {
    std::lock_guard l(mu);
    return current;
  }
  // The current implementation, with `run` told of every reset from now on (until unwatch): no reset after the
  // snapshot is missed.
  std::shared_ptr<Resolver> watch(const std::shared_ptr<detail::GuardRun>& run) {
    std::lock_guard l(mu);
    watching.push_back(run);
    return current;
  }
  void unwatch(const std::shared_ptr<detail::GuardRun>& run) {
    std::lock_guard l(mu);
    std::erase(watching, run);
  }
  bool reset_seen(const detail::GuardRun& run) const {
    std::lock_guard l(mu);
    return run.reset_seen;
  }
  // Replaces the implementation only if it is still `expected`, and stops every watched run.
  bool swap_if(const std::shared_ptr<Resolver>& expected, std::shared_ptr<Resolver> fresh) {
    std::lock_guard l(mu);
    if (current != expected) return false;
    current.swap(fresh);  // the old one goes with `fresh`, after the lock is released
    for (const auto& run : watching) {
      run->reset_seen = true;
      run->stop(detail::GuardRun::Why::Reset);  // only posts
    }
    return true;
  }
  mutable std::mutex mu;
  std::shared_ptr<Resolver> current;                       // guarded by mu
  std::vector<std::shared_ptr<detail::GuardRun>> watching;  // guarded by mu
};

namespace detail {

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

enum class GuardEnd { Done, Reset, Deadline };

// Runs `op` and, if valid, `second` (watched through `run`) until both have ended: Done when they produced their
// outcomes (even if a reset or the deadline came meanwhile), Reset when a reset stopped one (a reset wins over the
// deadline), Deadline when `deadline` on the resolver's clock did. The caller's cancellation, and anything else a
// lookup threw, is rethrown.
asio::awaitable<GuardEnd> run_guarded(Inner& in, std::shared_ptr<GuardRun> run, base::async::TimePoint deadline,
                                      asio::awaitable<void> op, asio::awaitable<void> second = {});

template <class T>
asio::awaitable<void> store_result(std::optional<DnsResult<T>>& out, asio::awaitable<DnsResult<T>> op) {
  out.emplace(co_await std::move(op));
}

// One lookup with a deadline; a reset while it waits starts it again on the new implementation with a full
// deadline. The lookup's result wins over a reset or the deadline reached at the same time; a reset wins over the
// deadline.
template <class T>
asio::awaitable<DnsResult<T>> guarded(std::shared_ptr<Inner> in, Kind kind, std::string host, Duration timeout) {
  for (;;) {
    auto run = std::make_shared<GuardRun>();
    const std::shared_ptr<Resolver> snap = in->watch(run);
    const auto deadline = in->clock->now() + timeout;
    std::optional<DnsResult<T>> out;
    auto op = store_result<T>(out, call<T>(*snap, kind, host));
    auto guard = run_guarded(*in, std::move(run), deadline, std::move(op));
    const GuardEnd end = co_await std::move(guard);
    if (out) co_return std::move(*out);
    if (end == GuardEnd::Deadline) co_return std::unexpected(DnsError(DnsErrorKind::Timeout));
  }
}

asio::awaitable<DnsResult<LookupIter>> both_families(std::shared_ptr<Inner> in, std::string host, Duration timeout);
asio::awaitable<std::expected<pemu_base::EndpointInfo, LookupError>> endpoint_lookup(std::shared_ptr<Inner> in,
                                                                                     pemu_base::PublicKey id,
                                                                                     std::string origin);

}  // namespace detail
}  // namespace pemu_dns
