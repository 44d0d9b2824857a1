// Racing an operation against a clock's deadline.
#include "base/async/timeout.hpp"

#include "base/async/sync_mutex.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

namespace base::async::detail {

namespace {
// Completes normally only when the op produced its outcome; `done` marks that.
asio::awaitable<void> run_op(asio::awaitable<void> op, bool& done) {
  co_await std::move(op);
  done = true;
}
}  // namespace

asio::awaitable<bool> race_deadline(Clock& clock, TimePoint deadline, asio::awaitable<void> op) {
  check_no_sync_lock();
  // The op starts first, so one that can finish without waiting does so even when the deadline is due.
  auto ex = co_await asio::this_coro::executor;
  bool done = false;
  // (Locals rather than temporaries and structured bindings in the co_await: GCC 12 mishandles those.)
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, run_op(std::move(op), done), asio::experimental::deferred),
                                                       asio::co_spawn(ex, clock.sleep_until(deadline), asio::experimental::deferred));
  auto result = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& order = std::get<0>(result);
  std::exception_ptr op_error = std::get<1>(result);
  std::exception_ptr sleep_error = std::get<2>(result);
  if (done) co_return false;  // the op finished, even if the deadline passed meanwhile
  if (order[0] == 0 && op_error) std::rethrow_exception(op_error);  // the op itself failed first
  if (sleep_error) std::rethrow_exception(sleep_error);             // both were cancelled from outside
  if (op_error && order[0] == 1) {
    // The op was cancelled by the deadline: that is the timeout. Anything else it threw is its own failure.
    try {
      std::rethrow_exception(op_error);
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
  }
  co_return true;
}

}  // namespace base::async::detail
