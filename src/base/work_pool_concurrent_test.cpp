// Tests of the shared work pool: every part runs exactly once, helpers take parts beside the caller, a caller is
// never held up by helpers busy elsewhere, and the pool stops cleanly; with idle helpers parking at once and
// spinning first.
#include "base/work_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

namespace base {
namespace {

// A gate threads wait at until it is opened, and a count of threads that reached it. Waits give up after a
// minute, so that a fault shows as a failure rather than a hang.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock l(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::minutes(1), [&] { return open_; });
  }
  bool wait_arrived(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::minutes(1), [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Both ways an idle helper waits, whatever this machine's processors would choose.
constexpr WorkPool::Idle kIdleWays[] = {WorkPool::Idle::spin, WorkPool::Idle::park};

const char* name(WorkPool::Idle idle) { return idle == WorkPool::Idle::spin ? "spinning" : "parking"; }

TEST(WorkPool, EveryPartRunsExactlyOnce) {
  struct Case {
    unsigned helpers;
    size_t parts;
  };
  for (const WorkPool::Idle idle : kIdleWays) {
    for (const Case c : {Case{0, 0}, Case{0, 7}, Case{3, 0}, Case{3, 1}, Case{3, 2}, Case{3, 100}, Case{1, 1000}}) {
      SCOPED_TRACE(testing::Message() << c.helpers << " helpers, " << c.parts << " parts, " << name(idle));
      WorkPool pool(c.helpers, idle);
      EXPECT_EQ(pool.helpers(), c.helpers);
      for (int round = 0; round < 3; ++round) {
        std::vector<std::atomic<int>> calls(c.parts);
        pool.run(c.parts, [&](size_t i) { calls[i].fetch_add(1); });
        for (size_t i = 0; i < c.parts; ++i) ASSERT_EQ(calls[i].load(), 1) << "part " << i;
      }
    }
  }
}

TEST(WorkPool, HelpersTakePartsWhileTheCallerIsBusy) {
  WorkPool pool(3);
  Gate gate;
  std::mutex mu;
  std::set<std::thread::id> threads;
  // Each part waits until all four are running: only possible with the caller and the three helpers in.
  bool all_in = false;
  std::thread opener([&] {
    all_in = gate.wait_arrived(4);
    gate.open();
  });
  pool.run(4, [&](size_t) {
    {
      std::lock_guard l(mu);
      threads.insert(std::this_thread::get_id());
    }
    gate.arrive_and_wait();
  });
  opener.join();
  EXPECT_TRUE(all_in);
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_TRUE(threads.contains(std::this_thread::get_id())) << "the caller takes a share itself";
}

TEST(WorkPool, ACallerFindingEveryHelperBusyRunsItsJobAlone) {
  WorkPool pool(1);
  Gate gate;
  // Job A holds the caller of A and the one helper at the gate.
  std::thread a([&] { pool.run(2, [&](size_t) { gate.arrive_and_wait(); }); });
  ASSERT_TRUE(gate.wait_arrived(2));
  std::vector<std::thread::id> ran(50);
  pool.run(ran.size(), [&](size_t i) { ran[i] = std::this_thread::get_id(); });
  gate.open();
  a.join();
  for (const auto& id : ran) EXPECT_EQ(id, std::this_thread::get_id());
}

// Many short jobs from several threads at once: most end before a helper wakes for them, and a helper that
// wakes late must find nothing of a job that is gone (the sanitizers watch the jobs on the callers' stacks).
TEST(WorkPool, ManyShortJobsFromSeveralCallersEachRunEveryPartOnce) {
  for (const WorkPool::Idle idle : kIdleWays) {
    SCOPED_TRACE(name(idle));
    WorkPool pool(3, idle);
    constexpr int kCallers = 4, kJobs = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int j = 0; j < kJobs; ++j) {
          const size_t parts = 1 + static_cast<size_t>((j + c) % 5);
          std::array<int, 5> calls{};  // each part writes its own slot; read after run() returns
          pool.run(parts, [&](size_t i) { ++calls[i]; });
          for (size_t i = 0; i < 5; ++i)
            if (calls[i] != (i < parts ? 1 : 0)) wrong.fetch_add(1);
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

// The caller is done with its own part while a helper is still in another: run() returns only once the helper's
// part has returned, its effects visible, whether the helper ends while the caller spins for it or long after.
TEST(WorkPool, TheCallerWaitsForTheHelpersPartsItDidNotRun) {
  using namespace std::chrono_literals;
  for (const WorkPool::Idle idle : kIdleWays) {
    for (const auto helper_takes : {0us, 20us, 5000us}) {
      SCOPED_TRACE(testing::Message() << name(idle) << ", the helper's part takes " << helper_takes.count() << " us");
      WorkPool pool(1, idle);
      for (int round = 0; round < 20; ++round) {
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<bool> caller_in{false}, helper_in{false};
        bool caller_saw_helper = false;
        std::vector<int> written;  // the helper's part writes it; read once run() returns
        // Each part waits until the other is taken, so the caller and the helper hold one each.
        const auto wait_for = [](const std::atomic<bool>& other) {
          const auto until = std::chrono::steady_clock::now() + 1min;
          while (!other.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          return other.load();
        };
        pool.run(2, [&](size_t) {
          if (std::this_thread::get_id() == caller) {
            caller_in.store(true);
            caller_saw_helper = wait_for(helper_in);
            return;
          }
          helper_in.store(true);
          if (!wait_for(caller_in)) return;
          const auto until = std::chrono::steady_clock::now() + helper_takes;
          while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
          written.assign(1000, round);
        });
        ASSERT_TRUE(caller_saw_helper) << "the caller and the helper did not each take a part in round " << round;
        ASSERT_EQ(written.size(), 1000u);
        EXPECT_EQ(written.back(), round);
      }
    }
  }
}

// Posted jobs: each runs exactly once, by a helper or by the caller's finish(), and its effects are visible
// after finish() whoever ran it; without helpers finish() runs it.
TEST(WorkPool, EveryPostedJobRunsExactlyOnceAndIsSeenFinished) {
  for (const WorkPool::Idle idle : kIdleWays) {
    for (unsigned helpers : {0u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << helpers << " helpers, " << name(idle));
      WorkPool pool(helpers, idle);
      constexpr size_t kJobs = 500;
      std::vector<int> out(kJobs, 0);  // each job writes its own slot; read after its finish()
      std::vector<std::atomic<int>> calls(kJobs);
      std::vector<std::shared_ptr<WorkPool::Posted>> posted;
      for (size_t i = 0; i < kJobs; ++i) {
        posted.push_back(pool.post([&, i] {
          calls[i].fetch_add(1);
          out[i] = static_cast<int>(i) + 1;
        }));
        // Finishing some while others are queued: queued ones run here, taken ones are waited for.
        if (i % 3 == 2) pool.finish(*posted[i - 1]);
      }
      for (auto& p : posted) pool.finish(*p);
      for (size_t i = 0; i < kJobs; ++i) {
        EXPECT_TRUE(posted[i]->done());
        ASSERT_EQ(calls[i].load(), 1) << "job " << i;
        ASSERT_EQ(out[i], static_cast<int>(i) + 1) << "job " << i;
      }
    }
  }
}

TEST(WorkPool, AJobAHelperTookIsWaitedForNotRunAgain) {
  WorkPool pool(1);
  Gate gate;
  std::atomic<int> calls{0};
  auto p = pool.post([&] {
    calls.fetch_add(1);
    gate.arrive_and_wait();
  });
  ASSERT_TRUE(gate.wait_arrived(1));  // the helper is inside it
  EXPECT_FALSE(pool.run_if_queued(*p));
  EXPECT_FALSE(p->done());
  std::atomic<bool> finished{false};
  std::thread waiter([&] {
    pool.finish(*p);
    finished = true;
  });
  // A job queued behind it is not taken by the busy helper: the caller runs it.
  bool here = false;
  auto q = pool.post([&] { here = true; });
  EXPECT_TRUE(pool.run_if_queued(*q));
  EXPECT_TRUE(here);
  EXPECT_TRUE(q->done());
  EXPECT_FALSE(finished.load());
  gate.open();
  waiter.join();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(p->done());
  EXPECT_EQ(calls.load(), 1);
}

TEST(WorkPool, APostedJobWhoseHandlesAreDroppedStillRunsBeforeThePoolStops) {
  std::atomic<int> ran{0};
  {
    WorkPool pool(1);
    Gate gate;
    // The helper is held in a first job; the others wait in the queue with no handle left.
    (void)pool.post([&] { gate.arrive_and_wait(); });
    ASSERT_TRUE(gate.wait_arrived(1));
    for (int i = 0; i < 20; ++i) (void)pool.post([&] { ran.fetch_add(1); });
    gate.open();
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(WorkPool, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(WorkPool::usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
  // A thread held to one of them counts one.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned seen = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = WorkPool::usable_processors();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
}

TEST(WorkPool, StopsWhileIdle) {
  for (const WorkPool::Idle idle : kIdleWays) {
    for (unsigned helpers : {0u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << helpers << " helpers, " << name(idle));
      // Stopped before any job (helpers may not have reached their first wait yet), right after a job (helpers
      // may still be spinning), and a while after jobs.
      { WorkPool unused(helpers, idle); }
      {
        WorkPool busy(helpers, idle);
        busy.run(4, [](size_t) {});
      }
      auto pool = std::make_unique<WorkPool>(helpers, idle);
      std::atomic<int> sum{0};
      pool->run(10, [&](size_t i) { sum.fetch_add(static_cast<int>(i)); });
      EXPECT_EQ(sum.load(), 45);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past any spin
      pool.reset();  // joins the parked helpers
    }
  }
}

// By default helpers spin only where they and the thread handing work over each have a processor of their own,
// with one to spare: never on two processors.
TEST(WorkPool, HelpersSpinByDefaultOnlyWithProcessorsToSpare) {
  const unsigned usable = WorkPool::usable_processors();
  for (unsigned helpers : {1u, 3u, 6u}) {
    SCOPED_TRACE(testing::Message() << helpers << " helpers, " << usable << " processors");
    EXPECT_EQ(WorkPool(helpers).spins(), usable > helpers + 1);
    EXPECT_TRUE(WorkPool(helpers, WorkPool::Idle::spin).spins());
    EXPECT_FALSE(WorkPool(helpers, WorkPool::Idle::park).spins());
  }
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs a machine with two processors";
  bool spins = true;
  std::thread pinned([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, n = 0; n < 2; ++cpu)
      if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++n;
    // The shared pool's size on two processors: one helper.
    if (sched_setaffinity(0, sizeof two, &two) == 0) spins = WorkPool(1).spins();
  });
  pinned.join();
  EXPECT_FALSE(spins);
}

// Sized by the processors the process may run on (a container's or taskset's share), not the machine's.
TEST(WorkPool, TheSharedPoolHasOneHelperFewerThanTheUsableProcessorsUpToThree) {
  EXPECT_EQ(WorkPool::shared().helpers(), std::clamp(WorkPool::usable_processors(), 1u, 4u) - 1);
  EXPECT_EQ(&WorkPool::shared(), &WorkPool::shared());
}

}  // namespace
}  // namespace base
