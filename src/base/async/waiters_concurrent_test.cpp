// The parking list under the kit's primitives: waiters are woken in the order they parked, across partial
// wake-ups, cancellations and later parks.
#include "base/async/waiters.hpp"

#include "base/async/testing/async_test_util.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace base::async::detail {
namespace {

using testing::make_runtime;

class WaitersOrder : public ::testing::Test {
 protected:
  // Starts waiter `id`, which parks on the list and, once woken, notes its id.
  JoinHandle<> park(int id) {
    return rt_->spawn([](WaitersOrder& t, int id) -> asio::awaitable<void> {
      const auto never = [] { return false; };
      co_await t.list_.park(t.mu_, never);
      std::lock_guard g(t.woken_mu_);
      t.woken_.push_back(id);
    }(*this, id));
  }

  // Returns once the worker has run everything queued before this call: the tasks started have parked, and
  // those woken have noted their ids. (One worker, which runs its queue in order.)
  void settle() {
    for (int i = 0; i < 2; ++i) rt_->block_on([]() -> asio::awaitable<void> { co_return; }());
  }

  std::vector<int> woken() {
    std::lock_guard g(woken_mu_);
    return woken_;
  }

  bool list_empty() {
    std::lock_guard g(mu_);
    return list_.empty();
  }

  std::unique_ptr<Runtime> rt_ = make_runtime(1);
  std::mutex mu_;  // the list's owner's
  Waiters list_;
  std::mutex woken_mu_;
  std::vector<int> woken_;
};

TEST_F(WaitersOrder, PartialWakeUpsCancellationsAndLaterParksKeepTheOrder) {
  EXPECT_TRUE(list_empty());
  std::vector<JoinHandle<>> tasks;
  for (int id = 0; id < 6; ++id) tasks.push_back(park(id));
  settle();
  EXPECT_FALSE(list_empty());
  {
    std::lock_guard g(mu_);
    list_.wake_up_to(2);
  }
  settle();
  EXPECT_EQ(woken(), (std::vector<int>{0, 1}));

  // Waiter 3 is cancelled while parked: it is skipped, and a wake-up it is not given goes to the next.
  tasks[3].abort();
  EXPECT_FALSE(rt_->block_on(tasks[3].join()).has_value());
  tasks.erase(tasks.begin() + 3);
  // A later park comes after those still parked.
  tasks.push_back(park(6));
  settle();
  {
    std::lock_guard g(mu_);
    list_.wake_one();
  }
  settle();
  EXPECT_EQ(woken(), (std::vector<int>{0, 1, 2}));
  {
    std::lock_guard g(mu_);
    list_.wake_up_to(2);
  }
  settle();
  EXPECT_EQ(woken(), (std::vector<int>{0, 1, 2, 4, 5}));
  {
    std::lock_guard g(mu_);
    list_.wake_all();
  }
  settle();
  EXPECT_EQ(woken(), (std::vector<int>{0, 1, 2, 4, 5, 6}));
  EXPECT_TRUE(list_empty());

  // An empty list's wake-ups do nothing; the next waiter parks and is woken as before.
  {
    std::lock_guard g(mu_);
    list_.wake_all();
    list_.wake_one();
  }
  tasks.push_back(park(7));
  settle();
  EXPECT_FALSE(list_empty());
  {
    std::lock_guard g(mu_);
    list_.wake_all();
  }
  for (auto& t : tasks) (void)rt_->block_on(t.join());
  EXPECT_EQ(woken(), (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace base::async::detail
