// Notifications: wake one waiter (or leave a permit for the next), or wake every current waiter.
#pragma once

#include "base/async/waiters.hpp"

#include <cstdint>
#include <mutex>

namespace base::async {

// Not copyable; share it by reference or shared_ptr between the notifying and the waiting side.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiter; with nobody waiting, stores a single permit that the next notified() takes at once.
  // Permits do not add up.
  void notify_one();
  // Wakes every waiter whose notified() was called before this; stores no permit.
  void notify_waiters();

  // The awaitable is registered for notify_waiters when notified() is called, not when it is first awaited:
  //   auto n = notify.notified();  check the condition;  co_await std::move(n);
  // It consumes the permit of notify_one when one is stored.
  asio::awaitable<void> notified();

 private:
  asio::awaitable<void> wait(std::uint64_t epoch);

  std::mutex mu_;
  bool permit_ = false;      // guarded by mu_
  std::uint64_t epoch_ = 0;  // guarded by mu_; bumped by notify_waiters
  detail::Waiters waiters_;
};

}  // namespace base::async
