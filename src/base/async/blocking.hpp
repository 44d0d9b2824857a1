// Blocking work as a value: run a function on the run time's blocking pool and get its result or its error.
#pragma once

#include "base/async/errors.hpp"

#include <asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace base::async {

namespace detail {
// Runs `job` on the blocking pool of the calling worker's run time (inline off the run times) and resumes the
// caller on its own executor. Honours cancellation by abandoning the job: the wait ends at once with
// operation_aborted while the job runs on to its end on its thread. Shutdown when the pool refused the job.
asio::awaitable<std::expected<void, BlockingError>> run_blocking(std::move_only_function<void()> job);
}  // namespace detail

// Runs `f` on the blocking pool and gives its result; an exception thrown by `f` comes back as Failed with the
// exception's text, and nothing is thrown across. The pool grows to RuntimeOptions::blocking_threads threads
// under load and lets idle threads go.
//
// Abandonment: cancelling the caller (abort, timeout, a select that another branch won) ends the wait at once
// with operation_aborted, like every wait of the kit; `f` keeps running on its thread and its result is
// destroyed there when it returns. So `f` must own what it touches (capture by value or shared pointer), never
// borrow from the caller's frame. (With GCC 12, build a capturing lambda before the co_await and move it in:
// non-trivial temporaries inside a co_await expression are destroyed twice.)
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, BlockingError>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Out = std::expected<R, BlockingError>;
  auto out = std::make_shared<std::optional<Out>>();
  // Built before the co_await: GCC 12 destroys non-trivial temporaries of a co_await expression twice.
  std::move_only_function<void()> job = [out, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        out->emplace();
      } else {
        out->emplace(f());
      }
    } catch (const std::exception& e) {
      out->emplace(std::unexpected(BlockingError(BlockingErrorKind::Failed, e.what())));
    } catch (...) {
      out->emplace(std::unexpected(BlockingError(BlockingErrorKind::Failed, "unknown exception")));
    }
  };
  auto ran = co_await detail::run_blocking(std::move(job));
  if (!ran) co_return Out(std::unexpected(ran.error()));
  co_return std::move(**out);
}

}  // namespace base::async
