// A counting semaphore and an async mutex over it, safe across strands and threads: waiting suspends the
// coroutine (never the thread), and a permit or guard may be released on any thread.
#pragma once

#include "base/async/waiters.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base::async {

namespace detail {
struct SemaphoreState {
  explicit SemaphoreState(std::size_t p) : permits(p) {}
  std::mutex mu;
  std::size_t permits;  // guarded by mu
  Waiters waiters;      // guarded by mu: acquirers waiting for permits
};
void release_permits(SemaphoreState& s, std::size_t n);
}  // namespace detail

// Holds permits of a semaphore; dropping it gives them back.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  std::size_t count() const { return n_; }
  // Gives the permits back now.
  void release() {
    if (s_ && n_) detail::release_permits(*s_, n_);
    s_.reset();
    n_ = 0;
  }
  // Keeps the permits out of the semaphore for good.
  void forget() {
    s_.reset();
    n_ = 0;
  }

 private:
  friend class Semaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> s, std::size_t n) : s_(std::move(s)), n_(n) {}
  std::shared_ptr<detail::SemaphoreState> s_;
  std::size_t n_ = 0;
};

// Copies share one count. Waiters are not served in strict arrival order: on every release each waiter checks
// again, and whoever finds enough permits takes them.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemaphoreState>(permits)) {}

  // Waits until `n` permits are free and takes them. Cancelling the wait takes nothing.
  asio::awaitable<SemaphorePermit> acquire(std::size_t n = 1) const;
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;
  void add_permits(std::size_t n) const { detail::release_permits(*s_, n); }
  std::size_t available() const {
    std::lock_guard l(s_->mu);
    return s_->permits;
  }

 private:
  std::shared_ptr<detail::SemaphoreState> s_;
};

template <class T>
class AsyncMutex;

// Exclusive access to an AsyncMutex's value; dropping it unlocks. May be moved to, and dropped on, another
// task or thread. Must not outlive its mutex.
template <class T>
class AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept = default;
  T& operator*() const { return *v_; }
  T* operator->() const { return v_; }
  void unlock() { permit_.release(); }

 private:
  friend class AsyncMutex<T>;
  AsyncMutexGuard(SemaphorePermit p, T* v) : permit_(std::move(p)), v_(v) {}
  SemaphorePermit permit_;
  T* v_;
};

// A value behind a lock that may be held across co_await (unlike std::mutex, whose owner must unlock it on
// the thread that locked it: a coroutine resumed on another worker would not). Neither copyable nor movable.
template <class T>
class AsyncMutex {
 public:
  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Cancelling the wait takes nothing.
  asio::awaitable<AsyncMutexGuard<T>> lock() {
    SemaphorePermit p = co_await sem_.acquire();
    co_return AsyncMutexGuard<T>(std::move(p), &value_);
  }
  std::optional<AsyncMutexGuard<T>> try_lock() {
    auto p = sem_.try_acquire();
    if (!p) return std::nullopt;
    return AsyncMutexGuard<T>(std::move(*p), &value_);
  }

 private:
  Semaphore sem_{1};
  T value_;
};

}  // namespace base::async
