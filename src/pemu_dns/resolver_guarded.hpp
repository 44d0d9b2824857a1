// Internal to pemu_dns: the resolver's shared state and the guarded lookup that every form is built from.
#pragma once

#include "base/async/notify.hpp"
#include "base/async/timeout.hpp"
#include "pemu_dns/resolver.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <mutex>
#include <variant>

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

asio::awaitable<DnsResult<LookupIter>> both_families(std::shared_ptr<Inner> in, std::string host, Duration timeout);
asio::awaitable<std::expected<pemu_base::EndpointInfo, LookupError>> endpoint_lookup(std::shared_ptr<Inner> in,
                                                                                     pemu_base::PublicKey id,
                                                                                     std::string origin);

}  // namespace detail
}  // namespace pemu_dns
