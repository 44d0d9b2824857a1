// Clocks, intervals and the run time's threads, blocking pool and block_on.
#include "base/async/blocking.hpp"
#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"

#include "base/async/channel.hpp"
#include "base/async/join_set.hpp"
#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/notify.hpp"
#include "base/async/task_entry.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/testing/eventually.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base::async {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  auto rt = make_runtime();
  ManualClock clock;
  auto [tx, rx] = channel<int>(4);
  for (int secs : {20, 10}) {
    rt->spawn([](ManualClock& c, Sender<int> tx, int secs) -> asio::awaitable<void> {
      co_await c.sleep(std::chrono::seconds(secs));
      tx.try_send(secs);
    }(clock, tx, secs));
  }
  clock.wait_for_sleepers(2);
  clock.advance(9s);
  clock.advance(1s);
  EXPECT_EQ(rt->block_on(rx.recv()), 10);
  EXPECT_EQ(rx.try_recv().error().kind(), ChannelErrorKind::Empty);  // 20 s not reached yet
  clock.advance(10s);
  EXPECT_EQ(rt->block_on(rx.recv()), 20);
}

TEST(Interval, TicksOnItsGridAndSkipsMissedTicks) {
  auto rt = make_runtime();
  ManualClock clock;
  const TimePoint t0 = clock.now();
  Interval iv(clock, 100ms, MissedTicks::Skip);
  EXPECT_EQ(rt->block_on(iv.tick()), t0);  // the first tick is immediate
  auto [tx, rx] = channel<TimePoint>(4);
  auto h = rt->spawn([](Interval& iv, Sender<TimePoint> tx) -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) tx.try_send(co_await iv.tick());
  }(iv, tx));
  clock.wait_for_sleepers(1);
  clock.advance(100ms);
  EXPECT_EQ(rt->block_on(rx.recv()), t0 + 100ms);
  clock.wait_for_sleepers(1);
  clock.advance(350ms);  // now t0 + 450 ms: the ticks at 200, 300 and 400 are late
  EXPECT_EQ(rt->block_on(rx.recv()), t0 + 200ms);
  EXPECT_TRUE(rt->block_on(h.join()).has_value());
  // Skipped 300 and 400: the next tick is back on the grid at 500.
  auto h2 = rt->spawn([](Interval& iv, Sender<TimePoint> tx) -> asio::awaitable<void> {
    tx.try_send(co_await iv.tick());
  }(iv, tx));
  clock.wait_for_sleepers(1);
  clock.advance(50ms);
  EXPECT_EQ(rt->block_on(rx.recv()), t0 + 500ms);
  EXPECT_TRUE(rt->block_on(h2.join()).has_value());
}

TEST(SteadyClock, AbortCancelsALongSleep) {
  auto rt = make_runtime();
  auto [tx, rx] = oneshot<int>();
  auto h = rt->spawn([](OneshotSender<int> started) -> asio::awaitable<void> {
    started.send(1);
    co_await steady_clock().sleep(std::chrono::hours(1));
  }(std::move(tx)));
  ASSERT_TRUE(rt->block_on(rx.recv()).has_value());
  h.abort();
  EXPECT_TRUE(rt->block_on(h.join()).error().cancelled());
}

std::string os_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Runtime, WorkerThreadsCarryTheirNamesTruncatedForTheSystem) {
  static std::atomic<int> counter{0};  // process-wide, as for the store's threads
  const int base = counter.load();
  auto name = [](int n) { return "pemu-blob-store-" + std::to_string(n); };
  auto rt = Runtime::multi_thread(RuntimeOptions{
      .worker_threads = 2,
      .thread_name = [] { return "pemu-blob-store-" + std::to_string(counter.fetch_add(1)); }});
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->thread_names(), (std::vector<std::string>{name(base), name(base + 1)}));
  auto [full, os] = (*rt)->block_on([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    co_return std::pair{current_thread_name(), os_thread_name()};
  }());
  EXPECT_TRUE(full == name(base) || full == name(base + 1)) << full;
  EXPECT_EQ(os, full.substr(0, 15));
  auto second = Runtime::single_thread(RuntimeOptions{.thread_name = [] {
    return "pemu-blob-store-" + std::to_string(counter.fetch_add(1));
  }});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->thread_names(), (std::vector<std::string>{name(base + 2)}));  // numbering goes on
}

TEST(Runtime, SpawnBlockingRunsOnTheBlockingPoolAndGivesTheResult) {
  auto rt = make_runtime();
  auto [value, thread] = rt->block_on([]() -> asio::awaitable<std::pair<int, std::string>> {
    auto v = co_await spawn_blocking([] { return 6 * 7; });
    auto name = co_await spawn_blocking([] { return current_thread_name(); });
    co_return std::pair{v.value(), name.value()};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(thread.find("-blocking-"), std::string::npos) << thread;
  // A throwing job is an error value; nothing is thrown across.
  auto failed = rt->block_on(spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), BlockingErrorKind::Failed);
  EXPECT_EQ(failed.error().to_string(), "disk gone");
}

TEST(Runtime, SingleThreadRunsEveryTaskOnItsOneThread) {
  auto rt = Runtime::single_thread(RuntimeOptions{.name = "sync-actor"});
  ASSERT_TRUE(rt.has_value());
  auto [tx, rx] = channel<std::string>(16);
  for (int i = 0; i < 8; ++i)
    (*rt)->spawn([](Sender<std::string> tx) -> asio::awaitable<void> {
      tx.try_send(current_thread_name());
      co_return;
    }(tx));
  tx.reset();
  for (int i = 0; i < 8; ++i) EXPECT_EQ((*rt)->block_on(rx.recv()), "sync-actor-0");
}

TEST(Runtime, TasksAliveTogetherGoToDifferentWorkersAndEachStaysOnItsOwn) {
  auto made = Runtime::multi_thread(RuntimeOptions{.name = "placed", .worker_threads = 2});
  ASSERT_TRUE(made.has_value());
  auto& rt = *made;
  auto [tx, rx] = channel<std::pair<int, std::vector<std::string>>>(4);
  auto task = [](int id, Receiver<int> go, Sender<std::pair<int, std::vector<std::string>>> tx) -> asio::awaitable<void> {
    std::vector<std::string> seen{current_thread_name()};
    auto waiting = go.recv();
    (void)co_await std::move(waiting);  // woken from the test's thread
    seen.push_back(current_thread_name());
    co_await steady_clock().sleep(1ms);  // a timer
    seen.push_back(current_thread_name());
    auto blocking = spawn_blocking([] { return 1; });  // resumed by a blocking thread
    (void)co_await std::move(blocking);
    seen.push_back(current_thread_name());
    for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    seen.push_back(current_thread_name());
    tx.try_send({id, std::move(seen)});
  };
  auto [go_a, wait_a] = channel<int>(1);
  auto [go_b, wait_b] = channel<int>(1);
  auto a = rt->spawn(task(0, std::move(wait_a), tx));
  auto b = rt->spawn(task(1, std::move(wait_b), tx));
  tx.reset();
  go_a.try_send(1);
  go_b.try_send(1);
  std::vector<std::string> first_seen(2);
  for (int i = 0; i < 2; ++i) {
    auto [id, seen] = rt->block_on(rx.recv()).value();
    for (const auto& name : seen) EXPECT_EQ(name, seen.front()) << "task " << id;
    first_seen[id] = seen.front();
  }
  EXPECT_NE(first_seen[0], first_seen[1]);  // both workers have a task
  EXPECT_TRUE(rt->block_on(a.join()).has_value());
  EXPECT_TRUE(rt->block_on(b.join()).has_value());
}

// Tasks spawned through a pinned handle (directly, and through the task sets made with it) all run on its one
// worker, while they live together and whichever thread spawns them; a handle pinned on a worker is that worker's;
// unpinned spawns still spread over the workers.
TEST(Runtime, APinnedHandlePlacesEveryTaskOnItsWorker) {
  auto made = Runtime::multi_thread(RuntimeOptions{.name = "pinned", .worker_threads = 3});
  ASSERT_TRUE(made.has_value());
  auto& rt = *made;
  EXPECT_FALSE(rt->handle().is_pinned());
  const RuntimeHandle home = rt->handle().pinned();
  ASSERT_TRUE(home.is_pinned());
  EXPECT_TRUE(home.same_runtime(rt->handle()));
  EXPECT_EQ(&asio::query(home.executor(), asio::execution::context),
            &asio::query(home.pinned().executor(), asio::execution::context));
  auto [release_tx, release_rx] = watch(false);
  auto [names_tx, names_rx] = channel<std::string>(32);
  // Stays alive until released, so that every task lives alongside the others.
  auto task = [](WatchReceiver<bool> release, Sender<std::string> names) -> asio::awaitable<void> {
    names.try_send(current_thread_name());
    while (!*release.borrow()) {
      auto changed = release.changed();
      if (!co_await std::move(changed)) break;
    }
  };
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(home.spawn(task(release_rx, names_tx)));
  JoinSet<void> set(home);
  TaskSet tasks(home);
  for (int i = 0; i < 2; ++i) set.spawn(task(release_rx, names_tx));
  for (int i = 0; i < 2; ++i) tasks.spawn(task(release_rx, names_tx));
  // From a task on another worker: the pinned handle still places on its own.
  handles.push_back(rt->spawn([](RuntimeHandle home, WatchReceiver<bool> release, Sender<std::string> names,
                                 decltype(task) task) -> asio::awaitable<void> {
    auto inner = home.spawn(task(release, names));
    // Pinned on this worker: the calling worker's.
    names.try_send("here:" + current_thread_name());
    auto mine = RuntimeHandle::current()->pinned();
    auto here = mine.spawn([](Sender<std::string> names) -> asio::awaitable<void> {
      names.try_send("here:" + current_thread_name());
      co_return;
    }(names));
    (void)co_await here.join();
    (void)co_await inner.join();
  }(home, release_rx, names_tx, task)));
  std::vector<std::string> pinned_names, here_names;
  for (int i = 0; i < 11; ++i) {
    auto name = rt->block_on(names_rx.recv());
    ASSERT_TRUE(name.has_value());
    if (name->starts_with("here:")) {
      here_names.push_back(name->substr(5));
    } else {
      pinned_names.push_back(*name);
    }
  }
  ASSERT_EQ(pinned_names.size(), 9u);
  for (const auto& n : pinned_names) EXPECT_EQ(n, pinned_names.front());
  ASSERT_EQ(here_names.size(), 2u);
  EXPECT_EQ(here_names[0], here_names[1]);
  EXPECT_NE(here_names[0], pinned_names.front());  // the busy pinned worker took no unpinned task
  // Nine tasks live on the pinned worker: unpinned spawns go to the two others.
  std::set<std::string> others;
  for (int i = 0; i < 4; ++i)
    others.insert(rt->block_on([]() -> asio::awaitable<std::string> { co_return current_thread_name(); }()));
  EXPECT_FALSE(others.contains(pinned_names.front()));
  release_tx.send_replace(true);
  for (auto& h : handles) EXPECT_TRUE(rt->block_on(h.join()).has_value());
  rt->block_on(set.shutdown());
  rt->block_on(tasks.shutdown());
}

TEST(Runtime, ShutsDownWhileHandlersOfOneWorkerHoldTimersOfAnother) {
  auto made = Runtime::multi_thread(RuntimeOptions{.name = "crossed", .worker_threads = 2});
  ASSERT_TRUE(made.has_value());
  auto& rt = *made;
  // Outside any task, the run time's executor comes from its workers in turn.
  auto ex_a = rt->executor();
  auto ex_b = rt->executor();
  ASSERT_NE(&asio::query(ex_a, asio::execution::context), &asio::query(ex_b, asio::execution::context));
  // Each timer's pending wait owns the other timer: whichever context goes first drops a timer of the other.
  auto a = std::make_shared<asio::steady_timer>(ex_a, std::chrono::hours(1));
  auto b = std::make_shared<asio::steady_timer>(ex_b, std::chrono::hours(1));
  a->async_wait([keep = b](std::error_code) {});
  b->async_wait([keep = a](std::error_code) {});
  a.reset();
  b.reset();
  rt->shutdown();  // under the address sanitizer: no use of a context after it is gone
  EXPECT_EQ(rt->live_tasks(), 0u);
}

// A shutdown finds a task as soon as it is placed, before its spawn has launched it (connected its cancellation):
// the abort asked then must still reach the task. Lost, the parked task holds the shutdown up for good.
TEST(Runtime, AnAbortAskedBeforeTheTaskIsLaunchedReachesIt) {
#ifndef DC_TEST_SEAMS
  GTEST_SKIP() << "needs a build with -DDC_TEST_SEAMS=ON (make test)";
#else
  auto made = Runtime::multi_thread(RuntimeOptions{.name = "early-abort", .worker_threads = 2});
  ASSERT_TRUE(made.has_value());
  auto rt = std::move(*made);
  std::thread shutting;
  std::atomic<bool> shut{false};
  std::atomic<bool> once{false};
  detail::before_launch_seam() = [&](const std::shared_ptr<detail::TaskEntry>& e) {
    if (once.exchange(true)) return;
    shutting = std::thread([&] {
      rt->shutdown();
      shut = true;
    });
    // The spawn goes on once the shutdown has asked the placed task to stop, and the workers have had the time
    // to run what the request handed them.
    EXPECT_TRUE(base::testing::eventually([&] {
      std::lock_guard l(e->mu);
      return e->abort_requested;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  rt->spawn([]() -> asio::awaitable<void> {
    Notify never;
    co_await never.notified();
  }());
  const bool ended = base::testing::eventually([&] { return shut.load(); }, std::chrono::seconds(30));
  detail::before_launch_seam() = nullptr;
  EXPECT_TRUE(ended) << "the shutdown still waits for the task";
  if (!ended) {  // the run time cannot end: leave it
    shutting.detach();
    (void)rt.release();
    return;
  }
  shutting.join();
  EXPECT_EQ(rt->live_tasks(), 0u);
#endif
}

TEST(Runtime, DroppedOnItsOwnWorkerItShutsDownFromAnotherThread) {
  auto made = Runtime::multi_thread(RuntimeOptions{.name = "self-drop", .worker_threads = 2});
  ASSERT_TRUE(made.has_value());
  auto rt = std::move(*made);
  std::atomic<bool> parked_unwound{false};
  struct SetOnExit {
    std::atomic<bool>* flag;
    ~SetOnExit() { flag->store(true); }
  };
  auto [started_tx, started_rx] = oneshot<int>();
  rt->spawn([](std::atomic<bool>& flag, OneshotSender<int> started) -> asio::awaitable<void> {
    SetOnExit on_exit{&flag};
    started.send(1);
    Notify never;
    co_await never.notified();
  }(parked_unwound, std::move(started_tx)));
  ASSERT_TRUE(rt->block_on(started_rx.recv()).has_value());
  std::promise<void> dropped;
  auto dropped_done = dropped.get_future();
  Runtime* raw = rt.get();
  raw->spawn([](std::unique_ptr<Runtime> self, std::promise<void>& dropped) -> asio::awaitable<void> {
    self.reset();  // on one of its own workers: must not join itself
    dropped.set_value();
    co_return;
  }(std::move(rt), dropped));
  dropped_done.wait();  // the drop returned: the shutdown went to a thread of its own
  detail::wait_for_reapers();
  EXPECT_TRUE(parked_unwound.load());  // the shutdown aborted the parked task
}

TEST(Runtime, BlockOnRethrowsWhatEndedTheTask) {
  auto rt = make_runtime();
  EXPECT_THROW(rt->block_on([]() -> asio::awaitable<int> {
    throw std::logic_error("bad");
    co_return 1;
  }()),
               std::logic_error);
}

}  // namespace
}  // namespace base::async
