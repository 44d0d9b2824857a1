// Deadlines for any kit operation: the operation or "elapsed", whichever comes first, the loser cancelled.
//
// Which operations honour cancellation: every wait of the kit. Channel, broadcast, one-shot and watch
// receives and sends, mailbox calls, Notify, CancellationToken::cancelled, join and join_next, merges and
// selects, Mutex::lock, Semaphore::acquire, clock sleeps and interval ticks end with operation_aborted and take
// nothing (a send that is cancelled drops its value). spawn_blocking is abandoned: the wait ends, the job runs
// on to its end on its own thread and its result is dropped there. An operation outside the kit that ignores
// cancellation delays the timeout until it ends.
#pragma once

#include "base/async/clock.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

namespace base::async {

// The deadline passed before the operation finished; the operation was cancelled and has ended.
struct Elapsed {
  Duration after;  // the duration given to timeout (deadline minus start for timeout_at)
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};

namespace detail {
// Runs `op` and a sleep until `deadline` on `clock` side by side on the caller's executor; the first to end
// cancels the other and waits for it. True when the deadline came first and `op` produced nothing. An
// exception that ends `op` is rethrown; so is the cancellation of the caller.
asio::awaitable<bool> race_deadline(Clock& clock, TimePoint deadline, asio::awaitable<void> op);

template <class T>
asio::awaitable<void> store_in(std::optional<T>& out, asio::awaitable<T> op) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// The value of `op`, or Elapsed when `deadline` on `clock` comes first. An operation that produced its value
// while the deadline passed still gives the value: nothing taken is lost.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> timeout_at(Clock& clock, TimePoint deadline, asio::awaitable<T> op) {
  const Duration after = deadline - clock.now();
  if constexpr (std::is_void_v<T>) {
    if (co_await detail::race_deadline(clock, deadline, std::move(op))) co_return std::unexpected(Elapsed{after});
    co_return std::expected<void, Elapsed>{};
  } else {
    std::optional<T> out;
    auto stored = detail::store_in(out, std::move(op));
    bool elapsed = co_await detail::race_deadline(clock, deadline, std::move(stored));
    if (elapsed || !out) co_return std::unexpected(Elapsed{after});
    co_return std::move(*out);
  }
}

// The value of `op`, or Elapsed when `d` passes first on `clock`.
template <class T>
asio::awaitable<std::expected<T, Elapsed>> timeout(Clock& clock, Duration d, asio::awaitable<T> op) {
  return timeout_at(clock, clock.now() + d, std::move(op));
}

}  // namespace base::async
