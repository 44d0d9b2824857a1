// Helpers for tests of coroutine code: a small run time and a select of two awaitables.
#pragma once

#include "base/async/runtime.hpp"

#include <asio/experimental/awaitable_operators.hpp>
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

}  // namespace base::async::testing
