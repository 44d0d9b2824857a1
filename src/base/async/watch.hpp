// Watch channels: one sender publishes the latest value, any number of receivers borrow it and wait for changes.
#pragma once

#include "base/async/errors.hpp"
#include "base/async/waiters.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace base::async {

namespace detail {

// The value sits behind a read/write lock; the version counter, the counts and the waiters behind `mu`.
// Lock order: `rw` before `mu`.
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  std::shared_mutex rw;
  T value;

  std::mutex mu;
  std::uint64_t version = 0;  // bumped by every change
  std::size_t receivers = 1;
  bool sender_alive = true;
  Waiters changed;         // receivers waiting for a new version or the sender's drop
  Waiters close_watchers;  // the sender waiting for the last receiver to go
};

}  // namespace detail

// A read borrow of a watch's value; holds the read lock while it lives: keep it short and never across a
// co_await.
template <class T>
class WatchRef {
 public:
  WatchRef(std::shared_mutex& rw, const T& v) : lock_(rw), v_(&v) {}
  const T& operator*() const { return *v_; }
  const T* operator->() const { return v_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const T* v_;
};

template <class T>
class WatchSender;

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      if (--s_->receivers == 0) s_->close_watchers.wake_all();
    }
    s_.reset();
  }

  // The current value; does not mark it seen.
  WatchRef<T> borrow() const { return WatchRef<T>(s_->rw, s_->value); }
  // The current value, marked seen.
  WatchRef<T> borrow_and_update() {
    WatchRef<T> r(s_->rw, s_->value);
    std::lock_guard l(s_->mu);
    seen_ = s_->version;
    return r;
  }

  // Whether a value this receiver has not seen was published; Closed when the sender is gone and nothing new
  // is left to see.
  std::expected<bool, RecvError> has_changed() const {
    std::lock_guard l(s_->mu);
    if (s_->version != seen_) return true;
    if (!s_->sender_alive) return std::unexpected(RecvError(ChannelErrorKind::Closed));
    return false;
  }

  // Waits for a value newer than the last one seen and marks it seen; Closed when the sender is gone and
  // nothing new is left to see.
  asio::awaitable<std::expected<void, RecvError>> changed() {
    auto& s = *s_;
    for (;;) {
      {
        std::lock_guard l(s.mu);
        if (s.version != seen_) {
          seen_ = s.version;
          co_return std::expected<void, RecvError>{};
        }
        if (!s.sender_alive) co_return std::unexpected(RecvError(ChannelErrorKind::Closed));
      }
      auto ready = [&s, this] { return s.version != seen_ || !s.sender_alive; };
      co_await s.changed.park(s.mu, ready);
    }
  }

  void mark_unchanged() {
    std::lock_guard l(s_->mu);
    seen_ = s_->version;
  }
  // Makes the current value count as unseen, so that the next changed() returns at once.
  void mark_changed() { seen_ = ~std::uint64_t{0}; }

  bool same_channel(const WatchReceiver& o) const { return s_ == o.s_; }

  // As changed(), without waiting: nullopt when nothing new was published and the sender lives.
  std::optional<std::expected<void, RecvError>> try_changed() {
    std::lock_guard l(s_->mu);
    if (s_->version != seen_) {
      seen_ = s_->version;
      return std::expected<void, RecvError>{};
    }
    if (!s_->sender_alive) return std::unexpected(RecvError(ChannelErrorKind::Closed));
    return std::nullopt;
  }
  // For selects: `hook` is told of every change and of the sender's drop.
  bool watch(detail::Waiters::Hook* hook) {
    std::lock_guard l(s_->mu);
    s_->changed.add_hook(hook);
    return s_->version != seen_ || !s_->sender_alive;
  }
  void unwatch(detail::Waiters::Hook* hook) {
    std::lock_guard l(s_->mu);
    s_->changed.remove_hook(hook);
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->sender_alive = false;
      s_->changed.wake_all();
    }
    s_.reset();
  }

  // Publishes `value`; with no receiver left it is handed back and nothing changes.
  std::expected<void, T> send(T value) {
    {
      std::lock_guard l(s_->mu);
      if (s_->receivers == 0) return std::unexpected(std::move(value));
    }
    send_replace(std::move(value));
    return {};
  }

  // Publishes `value` whether or not anyone watches; returns the previous value.
  T send_replace(T value) {
    {
      std::unique_lock w(s_->rw);
      std::swap(s_->value, value);
      count_change();
    }
    wake();
    return value;
  }

  // Changes the value in place under the write lock and wakes the receivers.
  template <class F>
  void send_modify(F&& modify) {
    {
      std::unique_lock w(s_->rw);
      modify(s_->value);
      count_change();
    }
    wake();
  }

  // Like send_modify, but wakes the receivers only when `modify` returns true.
  template <class F>
  bool send_if_modified(F&& modify) {
    bool modified;
    {
      std::unique_lock w(s_->rw);
      modified = modify(s_->value);
      if (modified) count_change();
    }
    if (modified) wake();
    return modified;
  }

  WatchRef<T> borrow() const { return WatchRef<T>(s_->rw, s_->value); }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard l(s_->mu);
    ++s_->receivers;
    return WatchReceiver<T>(s_, s_->version);
  }

  std::size_t receiver_count() const {
    std::lock_guard l(s_->mu);
    return s_->receivers;
  }
  bool is_closed() const { return receiver_count() == 0; }

  // Completes when no receiver is left.
  asio::awaitable<void> closed() {
    auto& s = *s_;
    for (;;) {
      {
        std::lock_guard l(s.mu);
        if (s.receivers == 0) co_return;
      }
      auto ready = [&s] { return s.receivers == 0; };
      co_await s.close_watchers.park(s.mu, ready);
    }
  }

  std::uint64_t version() const {
    std::lock_guard l(s_->mu);
    return s_->version;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}

  // A change is counted while the write lock is still held, so that no reader takes the new value with the old
  // version (and later sees that same value reported as a change); the receivers are woken after the lock is gone.
  void count_change() {
    std::lock_guard l(s_->mu);
    ++s_->version;
  }
  void wake() {
    std::lock_guard l(s_->mu);
    s_->changed.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> s_;
};

// A watch channel holding `initial`; the receiver counts it as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace base::async
