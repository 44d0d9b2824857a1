// Async mutex and semaphore across strands and threads, weak actor addresses, the check on plain locks held
// across a suspension.
#include "base/async/semaphore.hpp"

#include "base/async/actor.hpp"
#include "base/async/notify.hpp"
#include "base/async/sync_mutex.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>
#include <vector>

namespace base::async {
namespace {

using testing::first_of;
using testing::make_runtime;

TEST(AsyncMutex, HeldAcrossSuspensionsByTasksOnEveryWorker) {
  auto rt = make_runtime(4);
  struct Shared {
    long counter = 0;
    std::vector<std::thread::id> holders;  // threads that held the lock
  };
  AsyncMutex<Shared> mu;
  constexpr int kTasks = 16, kRounds = 200;
  std::vector<JoinHandle<>> hs;
  for (int t = 0; t < kTasks; ++t) {
    hs.push_back(rt->spawn([](AsyncMutex<Shared>& mu) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mu.lock();
        long before = guard->counter;
        // Suspend while holding the lock: the task may resume on another worker and releases it there.
        co_await testing::yield_now();
        guard->counter = before + 1;
        guard->holders.push_back(std::this_thread::get_id());
      }
    }(mu)));
  }
  for (auto& h : hs) EXPECT_TRUE(rt->block_on(h.join()).has_value());
  auto guard = mu.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->counter, kTasks * kRounds);  // no increment was lost
}

TEST(Semaphore, BoundsConcurrencyAndACancelledAcquireTakesNothing) {
  auto rt = make_runtime(4);
  Semaphore sem(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<JoinHandle<>> hs;
  for (int t = 0; t < 12; ++t) {
    hs.push_back(rt->spawn([](Semaphore sem, std::atomic<int>& inside, std::atomic<int>& most) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto permit = co_await sem.acquire();
        int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await testing::yield_now();
        inside.fetch_sub(1);
      }
    }(sem, inside, most)));
  }
  for (auto& h : hs) EXPECT_TRUE(rt->block_on(h.join()).has_value());
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(sem.available(), 3u);

  auto all = sem.try_acquire(3);
  ASSERT_TRUE(all.has_value());
  Notify other;
  other.notify_one();
  EXPECT_EQ(rt->block_on(first_of([](Semaphore sem) -> asio::awaitable<void> { co_await sem.acquire(2); }(sem),
                                  other.notified())),
            1);
  all->release();
  EXPECT_EQ(sem.available(), 3u);  // the cancelled acquire took nothing
  EXPECT_FALSE(sem.try_acquire(4).has_value());
}

struct Ping {
  using Reply = int;
};
using PingMsg = std::variant<Call<Ping>>;

TEST(WeakAddress, DoesNotKeepTheActorAliveAndUpgradesOnlyWhileItRuns) {
  auto rt = make_runtime();
  auto [addr, box] = mailbox<PingMsg>(4);
  auto actor = rt->spawn([](Mailbox<PingMsg> box) -> asio::awaitable<void> {
    while (auto msg = co_await box.recv()) std::get<Call<Ping>>(*msg).respond(1);
  }(std::move(box)));
  WeakAddress<PingMsg> weak = addr.downgrade();
  auto strong = weak.upgrade();
  ASSERT_TRUE(strong);
  EXPECT_EQ(rt->block_on(strong.call(Ping{})).value(), 1);
  strong = {};
  addr = {};  // the last strong address: the actor stops although a weak one remains
  EXPECT_TRUE(rt->block_on(actor.join()).has_value());
  EXPECT_FALSE(weak.upgrade());
}

TEST(SyncMutex, HeldAcrossAKitWaitFailsTheTaskBeforeItSuspends) {
  auto rt = make_runtime();
  SyncMutex mu;
  auto [tx, rx] = channel<int>(1);
  auto bad = rt->spawn([](SyncMutex& mu, Receiver<int>& rx) -> asio::awaitable<void> {
    std::lock_guard l(mu);
    co_await rx.recv();  // would resume holding a std::mutex, maybe on another thread
  }(mu, rx));
  auto r = rt->block_on(bad.join());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "synchronous lock held across a suspension");
  // The lock was released by unwinding on its own thread; short sections without waits are fine.
  auto good = rt->spawn([](SyncMutex& mu, Receiver<int>& rx) -> asio::awaitable<int> {
    { std::lock_guard l(mu); }
    co_return (co_await rx.recv()).value_or(-1);
  }(mu, rx));
  ASSERT_TRUE(tx.try_send(4).has_value());
  EXPECT_EQ(rt->block_on(good.join()).value(), 4);
}

}  // namespace
}  // namespace base::async
