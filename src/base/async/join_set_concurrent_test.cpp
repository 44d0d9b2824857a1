// Typed tasks: join sets (ids, finishing order, failures, abort by id, drop), join handles, abort on drop.
#include "base/async/join_set.hpp"

#include "base/async/channel.hpp"
#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace base::async {
namespace {

using testing::make_runtime;

// Waits for its gate, then gives `value` or throws when `value` is negative.
asio::awaitable<int> gated(OneshotReceiver<int> gate, int value) {
  co_await gate.recv();
  if (value < 0) throw std::runtime_error("bad input " + std::to_string(value));
  co_return value;
}

asio::awaitable<int> parked_forever() {
  Notify never;
  co_await never.notified();
  co_return 0;
}

TEST(JoinSet, JoinNextGivesIdsAndResultsInFinishingOrderWhileAFailedTaskLeavesSiblingsRunning) {
  auto rt = make_runtime();
  JoinSet<int> set(rt->handle());
  std::vector<OneshotSender<int>> gates;
  std::vector<TaskId> ids;
  for (int v : {10, -1, 30}) {
    auto ends = oneshot<int>();
    gates.push_back(std::move(ends.first));
    ids.push_back(set.spawn(gated(std::move(ends.second), v)));
  }
  EXPECT_EQ(set.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  // Finish them in the order 2, 1 (throws), 0.
  struct Expect {
    std::size_t gate;
    std::optional<int> value;  // nullopt: failed
  };
  for (const Expect& e : {Expect{2, 30}, Expect{1, std::nullopt}, Expect{0, 10}}) {
    gates[e.gate].send(0);
    auto done = rt->block_on(set.join_next());
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->id, ids[e.gate]);
    if (e.value) {
      ASSERT_TRUE(done->result.has_value()) << done->result.error().to_string();
      EXPECT_EQ(*done->result, *e.value);
    } else {
      ASSERT_FALSE(done->result.has_value());
      EXPECT_TRUE(done->result.error().failed());
      EXPECT_EQ(done->result.error().to_string(), "bad input -1");
      EXPECT_EQ(set.running(), 1u);  // the sibling still runs after the failure
    }
  }
  EXPECT_FALSE(rt->block_on(set.join_next()).has_value());
  EXPECT_TRUE(set.empty());
}

TEST(JoinSet, AbortByIdCancelsOnlyThatTask) {
  auto rt = make_runtime();
  JoinSet<int> set(rt->handle());
  TaskId a = set.spawn(parked_forever());
  auto ends = oneshot<int>();
  TaskId b = set.spawn(gated(std::move(ends.second), 7));
  EXPECT_TRUE(set.contains(a));
  EXPECT_TRUE(set.abort(a));
  auto first = rt->block_on(set.join_next());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, a);
  ASSERT_FALSE(first->result.has_value());
  EXPECT_TRUE(first->result.error().cancelled());
  EXPECT_EQ(first->result.error().to_string(), "task was cancelled");
  EXPECT_FALSE(set.abort(a));  // taken: nothing runs under that id any more
  EXPECT_FALSE(set.contains(a));
  ends.first.send(0);
  auto second = rt->block_on(set.join_next());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, b);
  EXPECT_EQ(second->result.value(), 7);
}

TEST(JoinSet, DroppingTheSetAbortsItsTasksAndSpawnOnUsesTheNamedRunTime) {
  auto rt = make_runtime();
  auto store_rt = Runtime::multi_thread(RuntimeOptions{.name = "store", .worker_threads = 1});
  ASSERT_TRUE(store_rt.has_value());
  auto [unwound_tx, unwound_rx] = channel<std::string>(4);
  {
    JoinSet<> set(rt->handle());
    auto where = [](Sender<std::string> out) -> asio::awaitable<void> {
      struct OnExit {
        Sender<std::string>* out;
        ~OnExit() { out->try_send(current_thread_name()); }
      } on_exit{&out};
      Notify never;
      co_await never.notified();
    };
    set.spawn(where(unwound_tx));
    set.spawn_on((*store_rt)->handle(), where(unwound_tx));
    EXPECT_EQ(set.running(), 2u);
  }  // dropped: both tasks are aborted
  unwound_tx.reset();
  std::multiset<std::string> threads;
  while (auto name = rt->block_on(unwound_rx.recv())) threads.insert(name->substr(0, name->find('-')));
  EXPECT_EQ(threads, (std::multiset<std::string>{"store", "test"}));
}

TEST(JoinHandle, TypedJoinGivesTheValueOnce) {
  auto rt = make_runtime();
  auto h = rt->spawn([]() -> asio::awaitable<std::string> { co_return "done"; }());
  EXPECT_NE(h.id(), 0u);
  EXPECT_EQ(rt->block_on(h.join()).value(), "done");
  auto again = rt->block_on(h.join());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "task result already taken");
}

// Gives the first value the channel brings (or -1 when it closes).
asio::awaitable<int> first_value(Receiver<int> rx) { co_return (co_await rx.recv()).value_or(-1); }

TEST(JoinHandle, AbortOnDropStopsTheTaskAndDetachKeepsItRunning) {
  auto rt = make_runtime();
  {
    auto [tx, rx] = channel<int>(1);
    { auto owned = rt->spawn(first_value(std::move(rx))).abort_on_drop(); }
    rt->block_on(tx.closed());  // the task was aborted: its receiver went with it
    EXPECT_EQ(tx.try_send(1).error().kind(), ChannelErrorKind::Closed);
  }
  {
    auto [tx, rx] = channel<int>(1);
    JoinHandle<int> kept;
    {
      auto owned = rt->spawn(first_value(std::move(rx))).abort_on_drop();
      kept = std::move(owned).detach();
    }
    ASSERT_TRUE(tx.try_send(5).has_value());
    EXPECT_EQ(rt->block_on(kept.join()).value(), 5);  // ran to its end
  }
}

// --- shutdown: awaited through block_on and from inside tasks, in every state the set can be in.

// Counts task bodies that began and ended (by returning or by unwinding after an abort).
struct Ledger {
  std::atomic<int> began{0};
  std::atomic<int> ended{0};
};

struct Counted {
  explicit Counted(Ledger& l) : ledger(l) { ledger.began.fetch_add(1); }
  ~Counted() { ledger.ended.fetch_add(1); }
  Ledger& ledger;
};

asio::awaitable<int> counted_value(Ledger& ledger, int v) {
  Counted c(ledger);
  co_return v;
}

// Reports that it began on `began`, then waits for its gate (or forever when the gate never opens).
asio::awaitable<int> counted_gated(Ledger& ledger, Sender<int> began, OneshotReceiver<int> gate) {
  Counted c(ledger);
  if (!began.try_send(1)) throw std::logic_error("began channel full");
  co_return (co_await gate.recv()).value_or(-1);
}

// Where shutdown is awaited from: the test's thread through block_on, or a task on either run time.
enum class From { BlockOn, TaskOnSetRunTime, TaskOnOtherRunTime };
constexpr From kFroms[] = {From::BlockOn, From::TaskOnSetRunTime, From::TaskOnOtherRunTime};
constexpr int kRounds = 40;

class JoinSetShutdown : public ::testing::Test {
 protected:
  void shut_down(JoinSet<int>& set, From from) {
    switch (from) {
      case From::BlockOn:
        rt_->block_on(set.shutdown());
        return;
      case From::TaskOnSetRunTime:
        EXPECT_TRUE(rt_->block_on(rt_->spawn(set.shutdown()).join()).has_value());
        return;
      case From::TaskOnOtherRunTime:
        EXPECT_TRUE(rt_->block_on(other_->spawn(set.shutdown()).join()).has_value());
        return;
    }
  }

  // Shuts `set` down and checks that nothing of it is left and that every task body that began has ended.
  void shut_down_and_check(JoinSet<int>& set, From from, const Ledger& ledger) {
    shut_down(set, from);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(set.running(), 0u);
    EXPECT_FALSE(set.try_join_next().has_value());
    EXPECT_FALSE(rt_->block_on(set.join_next()).has_value());
    EXPECT_EQ(ledger.ended.load(), ledger.began.load());
  }

  // Spawns `n` tasks that wait on their gates (on `where`) and returns once all of them have begun.
  std::vector<OneshotSender<int>> spawn_gated(JoinSet<int>& set, const RuntimeHandle& where, Ledger& ledger, int n) {
    auto [began_tx, began_rx] = channel<int>(static_cast<std::size_t>(n));
    std::vector<OneshotSender<int>> gates;
    for (int i = 0; i < n; ++i) {
      auto [gate_tx, gate_rx] = oneshot<int>();
      gates.push_back(std::move(gate_tx));
      set.spawn_on(where, counted_gated(ledger, began_tx, std::move(gate_rx)));
    }
    for (int i = 0; i < n; ++i) EXPECT_TRUE(rt_->block_on(began_rx.recv()).has_value());
    return gates;
  }

  std::unique_ptr<Runtime> rt_ = testing::make_runtime();
  std::unique_ptr<Runtime> other_ = testing::make_runtime(2);
};

TEST_F(JoinSetShutdown, ReturnsWhenEveryTaskFinishedAndNoneWasJoined) {
  for (From from : kFroms) {
    for (int round = 0; round < kRounds; ++round) {
      Ledger ledger;
      JoinSet<int> set(rt_->handle());
      constexpr int kTasks = 8;
      for (int i = 0; i < kTasks; ++i) set.spawn(counted_value(ledger, i));
      rt_->block_on(set.wait_idle());
      ASSERT_EQ(set.size(), std::size_t{kTasks});  // all finished, none taken
      ASSERT_EQ(set.running(), 0u);
      shut_down_and_check(set, from, ledger);
      EXPECT_EQ(ledger.began.load(), kTasks);
    }
  }
}

TEST_F(JoinSetShutdown, AbortsTheRunningTasksAndDropsTheFinishedOnes) {
  for (From from : kFroms) {
    for (int round = 0; round < kRounds; ++round) {
      Ledger ledger;
      JoinSet<int> set(rt_->handle());
      auto gates = spawn_gated(set, rt_->handle(), ledger, 6);
      // Half finish (on the set's workers), half keep waiting on gates that never open.
      for (std::size_t i = 0; i < gates.size() / 2; ++i) ASSERT_TRUE(gates[i].send(7).has_value());
      while (set.running() > gates.size() / 2) rt_->block_on(testing::yield_now());
      ASSERT_EQ(set.size(), gates.size());
      shut_down_and_check(set, from, ledger);
      EXPECT_EQ(ledger.began.load(), 6);
    }
  }
}

TEST_F(JoinSetShutdown, ReturnsWhenTasksFinishOnAnotherRunTimeJustBeforeIt) {
  for (From from : kFroms) {
    for (int round = 0; round < kRounds; ++round) {
      Ledger ledger;
      JoinSet<int> set(rt_->handle());
      auto gates = spawn_gated(set, other_->handle(), ledger, 6);
      // The tasks finish on the other run time's workers while shutdown aborts them: each either ends by
      // itself or is aborted, and shutdown must see the end of every one.
      for (auto& gate : gates) ASSERT_TRUE(gate.send(1).has_value());
      shut_down_and_check(set, from, ledger);
      EXPECT_EQ(ledger.began.load(), 6);
    }
  }
}

TEST_F(JoinSetShutdown, OfAnEmptySetAndTwiceInARowReturns) {
  for (From from : kFroms) {
    Ledger ledger;
    JoinSet<int> set(rt_->handle());
    shut_down_and_check(set, from, ledger);  // never held a task
    for (int round = 0; round < kRounds; ++round) {
      auto gates = spawn_gated(set, rt_->handle(), ledger, 3);
      ASSERT_TRUE(gates[0].send(1).has_value());
      shut_down_and_check(set, from, ledger);
      shut_down_and_check(set, from, ledger);  // a second shutdown finds nothing and returns
      // The set stays usable after a shutdown.
      set.spawn(counted_value(ledger, 5));
      auto next = rt_->block_on(set.join_next());
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->result.value(), 5);
    }
    EXPECT_EQ(ledger.began.load(), 4 * kRounds);
    EXPECT_EQ(ledger.ended.load(), 4 * kRounds);
  }
}

TEST_F(JoinSetShutdown, TwoConcurrentShutdownsBothReturn) {
  for (int round = 0; round < kRounds; ++round) {
    Ledger ledger;
    JoinSet<int> set(rt_->handle());
    auto gates = spawn_gated(set, other_->handle(), ledger, 6);
    for (std::size_t i = 0; i < gates.size(); i += 2) ASSERT_TRUE(gates[i].send(1).has_value());
    auto first = other_->spawn(set.shutdown());
    auto second = rt_->spawn(set.shutdown());
    EXPECT_TRUE(rt_->block_on(first.join()).has_value());
    EXPECT_TRUE(rt_->block_on(second.join()).has_value());
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(ledger.ended.load(), 6);
  }
}

}  // namespace
}  // namespace base::async
