// Semaphore waits over the kit's waiter lists.
#include "base/async/semaphore.hpp"

#include <asio/use_awaitable.hpp>

namespace base::async {

namespace detail {
void release_permits(SemaphoreState& s, std::size_t n) {
  std::lock_guard l(s.mu);
  s.permits += n;
  s.waiters.wake_all();  // each waiter checks for the number it needs
}
}  // namespace detail

asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) const {
  auto s = s_;
  for (;;) {
    {
      std::lock_guard l(s->mu);
      if (s->permits >= n) {
        s->permits -= n;
        co_return SemaphorePermit(s, n);
      }
    }
    co_await s->waiters.park(s->mu, [&] { return s->permits >= n; });
  }
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard l(s_->mu);
  if (s_->permits < n) return std::nullopt;
  s_->permits -= n;
  return SemaphorePermit(s_, n);
}

}  // namespace base::async
