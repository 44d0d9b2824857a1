// The blocking pool: growing to its bound under load, shrinking when idle, thread names, bounded shutdown.
#include "base/async/blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_entry.hpp"

#include "base/async/testing/async_test_util.hpp"
#include "base/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace base::async {
namespace {

using namespace std::chrono_literals;

// A gate that blocking jobs wait on, counting how many are inside.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;

  void pass() {
    std::unique_lock l(mu);
    ++inside;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --inside;
  }
  void wait_inside(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// Waits (without a time limit: the test's own timeout catches a pool that never shrinks) until `pred` holds.
template <class Pred>
void eventually(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(5ms);
}

TEST(BlockingPool, GrowsToItsBoundUnderLoadAndShrinksWhenIdle) {
  static std::atomic<int> counter{0};
  const int base = counter.load();
  auto made = Runtime::multi_thread(RuntimeOptions{
      .worker_threads = 2,
      .blocking_threads = 3,
      .blocking_keep_alive = 20ms,
      .thread_name = [] { return "pemu-blob-store-" + std::to_string(counter.fetch_add(1)); }});
  ASSERT_TRUE(made.has_value());
  auto& rt = **made;
  const int after_workers = counter.load();
  EXPECT_EQ(after_workers - base, 2);  // only the workers so far: blocking threads start on demand
  EXPECT_EQ(rt.blocking_threads(), 0u);

  auto gate = std::make_shared<Gate>();
  std::vector<JoinHandle<std::string>> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(rt.spawn([](std::shared_ptr<Gate> gate) -> asio::awaitable<std::string> {
      auto job = [gate] {
        gate->pass();
        return current_thread_name();
      };
      auto name = co_await spawn_blocking(std::move(job));
      co_return name.value();
    }(gate)));
  }
  gate->wait_inside(3);
  EXPECT_EQ(rt.blocking_threads(), 3u);  // at its bound; two jobs queue
  {
    std::lock_guard l(gate->mu);
    EXPECT_EQ(gate->inside, 3);
  }
  gate->release();
  std::set<std::string> names;
  for (auto& j : jobs) names.insert(rt.block_on(j.join()).value());
  // Every blocking thread is named as the owner asked, numbering on from the workers.
  std::set<std::string> asked;
  for (int n = after_workers; n < after_workers + 3; ++n) asked.insert("pemu-blob-store-" + std::to_string(n));
  EXPECT_EQ(names, asked);
  eventually([&] { return rt.blocking_threads() == 0; });  // idle threads end after the keep-alive
  // And it grows again on demand.
  EXPECT_EQ(rt.block_on(spawn_blocking([] { return 1; })).value(), 1);
}

TEST(BlockingPool, ShutdownWaitsForAStuckJobOnlyUpToItsBoundAndLogsIt) {
  base::testing::LogCapture log({"base::async::runtime"}, spdlog::level::warn);
  auto made = Runtime::multi_thread(RuntimeOptions{
      .name = "stuck-rt", .worker_threads = 1, .blocking_threads = 1, .shutdown_timeout = 50ms});
  ASSERT_TRUE(made.has_value());
  auto rt = std::move(*made);
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::promise<void>>();
  auto caller = rt->spawn([](std::shared_ptr<Gate> gate, std::shared_ptr<std::promise<void>> finished) -> asio::awaitable<void> {
    auto job = [gate, finished] {
      gate->pass();
      finished->set_value();
    };
    co_await spawn_blocking(std::move(job));
  }(gate, finished));
  gate->wait_inside(1);
  rt.reset();  // returns although the job still runs: the waiting task was aborted, the job left behind
  EXPECT_TRUE(caller.is_finished());
  EXPECT_EQ(log.count("runtime stuck-rt shutdown leaves 1 blocking jobs running", spdlog::level::warn), 1u);
  gate->release();  // the job finishes on its own thread after its run time is gone
  finished->get_future().wait();
}

TEST(BlockingPool, RunTimeDroppedInsideOneOfItsBlockingJobsShutsDownFromAnotherThread) {
  base::testing::LogCapture log({"base::async::runtime"}, spdlog::level::warn);
  auto made = Runtime::multi_thread(RuntimeOptions{.name = "self-blocking", .worker_threads = 1});
  ASSERT_TRUE(made.has_value());
  auto owner = std::make_shared<std::unique_ptr<Runtime>>(std::move(*made));
  Runtime* raw = owner->get();
  std::promise<void> dropped;
  auto job = [owner, &dropped]() mutable {
    owner->reset();  // the last owner, on the run time's own blocking thread
    dropped.set_value();
  };
  owner.reset();
  raw->spawn([](decltype(job) job) -> asio::awaitable<void> { co_await spawn_blocking(std::move(job)); }(std::move(job)));
  dropped.get_future().wait();
  detail::wait_for_reapers();  // the handed-off shutdown waited for the job (its own caller) and ended
  EXPECT_EQ(log.count("self-blocking"), 0u);  // nothing was left behind
}

}  // namespace
}  // namespace base::async
