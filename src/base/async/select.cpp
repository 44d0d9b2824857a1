// The wake-up of a selecting coroutine.
#include "base/async/select.hpp"

#include <asio/use_awaitable.hpp>

namespace base::async::detail {

void SelectSignal::notify() {
  std::lock_guard l(mu_);
  // Stays set until reset(), so a notify that comes before wait() makes it return at once.
  fired_ = true;
  waiters_.wake_all();
}

void SelectSignal::reset() {
  std::lock_guard l(mu_);
  fired_ = false;
}

asio::awaitable<void> SelectSignal::wait() {
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (fired_) co_return;
    }
    // notify() may run once the check above has unlocked mu_, so park gets the condition too.
    co_await waiters_.park(mu_, [this] { return fired_; });
  }
}

}  // namespace base::async::detail
