// Helpers for tests of coroutine code: a small run time, a select of two awaitables, a yield.
#pragma once

#include "base/async/runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace base::async::testing {

inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 4) {
  auto rt = Runtime::multi_thread(RuntimeOptions{.name = "test-rt", .worker_threads = workers, .blocking_threads = 2});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Waits for whichever of `a` and `b` completes first and cancels the other; gives 0 or 1.
inline asio::awaitable<int> first_of(asio::awaitable<void> a, asio::awaitable<void> b) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(a) || std::move(b));
  co_return static_cast<int>(r.index());
}

// Suspends and resumes through the executor's queue (on a multi-thread run time, possibly on another worker).
inline asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace base::async::testing
