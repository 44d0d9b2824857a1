// One-shot replies: a single value from one sender to one receiver; a value nobody can receive goes back.
#pragma once

#include "base/async/errors.hpp"
#include "base/async/waiters.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base::async {

namespace detail {

// requires: the fields below `mu` are read and written with `mu` held.
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Waiters receiver;        // waiting for the value or the sender's drop
  Waiters close_watchers;  // the sender waiting for the receiver's drop
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // Delivers `value`. When the receiver is already gone the value is handed back.
  std::expected<void, T> send(T value) {
    if (!s_) return std::unexpected(std::move(value));
    std::unique_lock l(s_->mu);
    if (!s_->receiver_alive) return std::unexpected(std::move(value));
    s_->value.emplace(std::move(value));
    s_->sender_alive = false;
    s_->receiver.wake_all();
    l.unlock();
    s_.reset();
    return {};
  }

  // True once the receiver is gone: a send would hand its value back.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->mu);
    return !s_->receiver_alive;
  }

  // Completes when the receiver is gone.
  asio::awaitable<void> closed() {
    if (!s_) co_return;
    auto& s = *s_;
    for (;;) {
      {
        std::lock_guard l(s.mu);
        if (!s.receiver_alive) co_return;
      }
      auto ready = [&s] { return !s.receiver_alive; };
      co_await s.close_watchers.park(s.mu, ready);
    }
  }

  explicit operator bool() const { return s_ != nullptr; }

  // Drops the sender unanswered: the receiver sees Closed.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->sender_alive = false;
      s_->receiver.wake_all();
    }
    s_.reset();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { reset(); }

  // The value; Closed when the sender was dropped without sending.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto& s = *s_;
    for (;;) {
      {
        std::lock_guard l(s.mu);
        if (s.value) co_return take();
        if (!s.sender_alive) co_return std::unexpected(RecvError(ChannelErrorKind::Closed));
      }
      auto ready = [&s] { return s.value.has_value() || !s.sender_alive; };
      co_await s.receiver.park(s.mu, ready);
    }
  }

  // Empty while nothing was sent yet, Closed when the sender went without sending (or the value was taken).
  std::expected<T, RecvError> try_recv() {
    std::lock_guard l(s_->mu);
    if (s_->value) return take();
    return std::unexpected(s_->sender_alive ? RecvError(ChannelErrorKind::Empty) : RecvError(ChannelErrorKind::Closed));
  }

  // Refuses the value from now on: a later send hands it back to the sender. A value already sent stays
  // receivable.
  void close() {
    std::lock_guard l(s_->mu);
    s_->receiver_alive = false;
    s_->close_watchers.wake_all();
  }

  explicit operator bool() const { return s_ != nullptr; }

  void reset() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard l(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->value);
      s_->close_watchers.wake_all();
    }
    s_.reset();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}

  // requires: s_->mu is held and a value is present.
  T take() {
    T v = std::move(*s_->value);
    s_->value.reset();
    return v;
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace base::async
