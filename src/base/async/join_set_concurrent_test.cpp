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

}  // namespace
}  // namespace base::async
