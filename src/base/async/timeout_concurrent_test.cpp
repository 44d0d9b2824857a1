// Timeouts on the injectable clock: the loser is really ended, nothing taken is lost, values and errors pass.
#include "base/async/timeout.hpp"

#include "base/async/blocking.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/testing/async_test_util.hpp"
#include "base/async/watch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

namespace base::async {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;

// Runs `op` under a 5 s timeout on `clock`, after the clock has seen the timeout's sleep: advances the clock
// to the deadline and gives the result.
template <class T>
std::expected<T, Elapsed> time_out(Runtime& rt, ManualClock& clock, asio::awaitable<T> op) {
  auto h = rt.spawn(timeout(clock, 5s, std::move(op)));
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  return rt.block_on(h.join()).value();
}

TEST(Timeout, CancelsAPendingChannelReceiveWhichLosesNothing) {
  auto rt = make_runtime();
  ManualClock clock;
  auto [tx, rx] = channel<int>(2);
  auto r = time_out(*rt, clock, [](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> {
    co_return co_await rx.recv();
  }(rx));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Elapsed{5s});
  EXPECT_EQ(clock.sleepers(), 0u);
  // The cancelled receive took nothing and left the channel working.
  ASSERT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(rt->block_on(rx.recv()), 3);
}

TEST(Timeout, CancelsAWatchWait) {
  auto rt = make_runtime();
  ManualClock clock;
  auto [tx, rx] = watch<int>(0);
  auto r = time_out(*rt, clock, rx.changed());
  ASSERT_FALSE(r.has_value());
  tx.send_replace(1);
  EXPECT_TRUE(rt->block_on(rx.changed()).has_value());  // the change after the timeout is still seen
  EXPECT_EQ(*rx.borrow(), 1);
}

TEST(Timeout, CancelsASleepOnTheManualClock) {
  auto rt = make_runtime();
  ManualClock clock;
  auto h = rt->spawn(timeout(clock, 1s, clock.sleep(1h)));
  clock.wait_for_sleepers(2);  // the timeout's own sleep and the hour-long one
  clock.advance(1s);
  auto r = rt->block_on(h.join()).value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Elapsed{1s});
  EXPECT_EQ(clock.sleepers(), 0u);  // the hour-long sleep was ended, not left behind
}

TEST(Timeout, AbandonsABlockingJobWhichFinishesOnItsThreadAndDropsItsResult) {
  auto rt = make_runtime();
  ManualClock clock;
  auto gate = std::make_shared<std::promise<void>>();
  auto dropped = std::make_shared<std::promise<std::string>>();
  // The job's result records where it is destroyed.
  struct Result {
    std::shared_ptr<std::promise<std::string>> dropped;
    Result(std::shared_ptr<std::promise<std::string>> d) : dropped(std::move(d)) {}
    Result(Result&& o) noexcept : dropped(std::move(o.dropped)) {}
    ~Result() {
      if (dropped) dropped->set_value(current_thread_name());
    }
  };
  auto job = [gate_future = gate->get_future().share(), dropped] {
    gate_future.wait();
    return Result(dropped);
  };
  auto r = time_out(*rt, clock, spawn_blocking(std::move(job)));
  ASSERT_FALSE(r.has_value());  // the caller went on while the job still runs
  auto where = dropped->get_future();
  gate->set_value();
  EXPECT_NE(where.get().find("-blocking-"), std::string::npos);  // dropped on the job's own thread
}

TEST(Timeout, GivesTheValueOrTheErrorOfAnOperationThatEndsFirst) {
  auto rt = make_runtime();
  ManualClock clock;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(9).has_value());
  auto got = rt->block_on(timeout(clock, 0s, rx.recv()));  // ready at once: wins even a due deadline
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 9);
  EXPECT_THROW(rt->block_on(timeout(clock, 1s, []() -> asio::awaitable<int> {
                 throw std::runtime_error("op failed");
                 co_return 0;
               }())),
               std::runtime_error);
  // On the steady clock too.
  auto [tx2, rx2] = channel<int>(1);
  auto r = rt->block_on(timeout(steady_clock(), 1ms, rx2.recv()));
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace base::async
