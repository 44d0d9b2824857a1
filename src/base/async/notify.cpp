// Notifications over the kit's waiter lists.
#include "base/async/notify.hpp"

#include <asio/use_awaitable.hpp>

namespace base::async {

// Notifications are a permit flag and an epoch counter under one mutex; the notifiers change one,
// and wait() rechecks both after each wake-up.
void Notify::notify_one() {
  std::lock_guard l(mu_);
  permit_ = true;
  waiters_.wake_one();
}

void Notify::notify_waiters() {
  std::lock_guard l(mu_);
  ++epoch_;
  waiters_.wake_all();
}

asio::awaitable<void> Notify::notified() {
  // Not a coroutine: this body runs at the call, while wait() starts only when awaited.
  std::uint64_t epoch;
  {
    std::lock_guard l(mu_);
    epoch = epoch_;
  }
  return wait(epoch);
}

asio::awaitable<void> Notify::wait(std::uint64_t epoch) {
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (epoch_ != epoch) co_return;
      if (permit_) {
        permit_ = false;
        co_return;
      }
    }
    co_await waiters_.park(mu_, [&] { return permit_ || epoch_ != epoch; });
  }
}

}  // namespace base::async
