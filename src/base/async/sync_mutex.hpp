// A plain (thread-blocking) mutex for state shared with coroutines, which the kit refuses to see held across a
// suspension.
//
// A std::mutex held across co_await is undefined behaviour once the coroutine resumes on another worker (it
// would be unlocked by a thread that does not own it), and it blocks every other task that wants it until
// then. Code that guards shared state with a lock around short critical sections uses SyncMutex instead: every
// wait of the kit checks that the calling thread holds no SyncMutex and, if it does, fails at once with
// std::logic_error("synchronous lock held across a suspension") thrown into the coroutine, before it
// suspends, so the lock unwinds on the thread that took it. For a lock that must be held across a wait, use
// AsyncMutex.
#pragma once

#include <mutex>

namespace base::async {

namespace detail {
// Locks the calling thread holds now.
int& sync_locks_held();
// Throws the logic_error above when the calling thread holds a SyncMutex.
void check_no_sync_lock();
}  // namespace detail

// Lockable: use with std::lock_guard / std::unique_lock / std::scoped_lock.
class SyncMutex {
 public:
  void lock() {
    mu_.lock();
    ++detail::sync_locks_held();
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    ++detail::sync_locks_held();
    return true;
  }
  void unlock() {
    --detail::sync_locks_held();
    mu_.unlock();
  }

 private:
  std::mutex mu_;
};

}  // namespace base::async
