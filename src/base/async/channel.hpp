// Bounded and unbounded many-to-one channels: counted senders, one receiver, values handed back on failure.
#pragma once

#include "base/async/errors.hpp"
#include "base/async/waiters.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace base::async {

namespace detail {

// requires: every field below `mu` is read and written with `mu` held.
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> queue;
  std::size_t capacity;         // 0: unbounded
  std::size_t senders = 1;      // live Sender copies
  bool receiver_alive = true;
  bool closed = false;          // no more sends: the last sender is gone or the receiver closed
  Waiters receivers;            // the receiver waiting for a value or the close
  Waiters senders_waiting;      // senders waiting for room
  Waiters close_watchers;       // senders waiting for the receiver to go

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class WeakSender;

// The sending end. Copies are counted; when the last copy goes, the channel closes and the receiver sees
// "closed" once it has drained what is queued.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender now.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      if (--s_->senders == 0) {
        s_->closed = true;
        s_->receivers.wake_all();
      }
    }
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

  // Queues `value` without waiting. Fails with Full (bounded channel without room) or Closed, handing the value
  // back.
  std::expected<void, SendRejected<T>> try_send(T value) {
    if (!s_) return std::unexpected(SendRejected<T>{SendError(ChannelErrorKind::Closed), std::move(value)});
    std::lock_guard l(s_->mu);
    if (s_->closed) return std::unexpected(SendRejected<T>{SendError(ChannelErrorKind::Closed), std::move(value)});
    if (!s_->has_room()) return std::unexpected(SendRejected<T>{SendError(ChannelErrorKind::Full), std::move(value)});
    push(std::move(value));
    return {};
  }

  // Queues `value`, waiting for room. Fails only with Closed, handing the value back. Cancelling the wait drops
  // the value.
  asio::awaitable<std::expected<void, SendRejected<T>>> send(T value) {
    if (!s_) co_return std::unexpected(SendRejected<T>{SendError(ChannelErrorKind::Closed), std::move(value)});
    auto& s = *s_;
    for (;;) {
      {
        std::lock_guard l(s.mu);
        if (s.closed) co_return std::unexpected(SendRejected<T>{SendError(ChannelErrorKind::Closed), std::move(value)});
        if (s.has_room()) {
          push(std::move(value));
          co_return std::expected<void, SendRejected<T>>{};
        }
      }
      auto ready = [&s] { return s.closed || s.has_room(); };
      co_await s.senders_waiting.park(s.mu, ready);
    }
  }

  // Queues values from the front of `values` while there is room, without waiting, with one wake-up of the
  // receiver for them all. The count queued (those values are moved from; 0 when full), or Closed with none.
  std::expected<std::size_t, SendError> try_send_many(std::span<T> values) {
    if (!s_) return std::unexpected(SendError(ChannelErrorKind::Closed));
    std::lock_guard l(s_->mu);
    if (s_->closed) return std::unexpected(SendError(ChannelErrorKind::Closed));
    return push_many(values);
  }

  // Queues every value of `values` in order, as many per lock as there is room for, waiting for room between.
  // The count queued: values.size(), or fewer when the channel closed first. Queued values are moved from; the
  // rest are left as they were (also when the wait is cancelled).
  asio::awaitable<std::size_t> send_many(std::span<T> values) {
    if (!s_) co_return 0;
    auto& s = *s_;
    std::size_t sent = 0;
    for (;;) {
      {
        std::lock_guard l(s.mu);
        if (s.closed) co_return sent;
        sent += push_many(values.subspan(sent));
        if (sent == values.size()) co_return sent;
      }
      auto ready = [&s] { return s.closed || s.has_room(); };
      co_await s.senders_waiting.park(s.mu, ready);
    }
  }

  // Completes once the receiver is gone (dropped or closed).
  asio::awaitable<void> closed() {
    if (!s_) co_return;
    auto& s = *s_;
    for (;;) {
      {
        std::lock_guard l(s.mu);
        if (!s.receiver_alive || s.closed) co_return;
      }
      auto ready = [&s] { return !s.receiver_alive || s.closed; };
      co_await s.close_watchers.park(s.mu, ready);
    }
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->mu);
    return s_->closed;
  }
  // Queued values (a snapshot).
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard l(s_->mu);
    return s_->queue.size();
  }
  std::size_t capacity() const { return s_ ? s_->capacity : 0; }
  bool same_channel(const Sender& o) const { return s_ == o.s_; }
  // A sender that does not count: it keeps neither the channel open nor the receiver waiting.
  WeakSender<T> downgrade() const { return WeakSender<T>(s_); }

 private:
  friend class Receiver<T>;
  friend class WeakSender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  // requires: s_->mu is held, the channel is open and has room.
  void push(T value) {
    s_->queue.push_back(std::move(value));
    s_->receivers.wake_one();
  }
  // requires: s_->mu is held and the channel is open. Queues what fits.
  std::size_t push_many(std::span<T> values) {
    std::size_t n = values.size();
    if (s_->capacity != 0) n = std::min(n, s_->capacity - s_->queue.size());
    if (n == 0) return 0;
    for (std::size_t i = 0; i < n; ++i) s_->queue.push_back(std::move(values[i]));
    s_->receivers.wake_one();
    return n;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A sender that does not count toward the channel's senders: once every counted sender is gone the channel
// closes as usual, and upgrade() gives nothing from then on.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  // A counted sender, or an empty one when the channel has closed (or its receiver is gone).
  Sender<T> upgrade() const {
    auto s = s_.lock();
    if (!s) return Sender<T>();
    std::lock_guard l(s->mu);
    if (s->closed) return Sender<T>();
    ++s->senders;
    return Sender<T>(s);
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(const std::shared_ptr<detail::ChannelState<T>>& s) : s_(s) {}
  std::weak_ptr<detail::ChannelState<T>> s_;
};

// The receiving end (one per channel, move-only). Dropping it closes the channel: queued values are dropped and
// every send fails with Closed.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  void reset() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard l(s_->mu);
      s_->receiver_alive = false;
      s_->closed = true;
      dropped.swap(s_->queue);
      s_->senders_waiting.wake_all();
      s_->close_watchers.wake_all();
    }
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

  // The next value; nullopt once the channel is closed and empty.
  asio::awaitable<std::optional<T>> recv() {
    auto& s = *s_;
    for (;;) {
      {
        std::lock_guard l(s.mu);
        if (!s.queue.empty()) co_return take();
        if (s.closed) co_return std::nullopt;
      }
      auto ready = [&s] { return !s.queue.empty() || s.closed; };
      co_await s.receivers.park(s.mu, ready);
    }
  }

  // The next value without waiting: Empty when nothing is queued yet, Closed when closed and empty.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard l(s_->mu);
    if (!s_->queue.empty()) return take();
    return std::unexpected(RecvError(s_->closed ? ChannelErrorKind::Closed : ChannelErrorKind::Empty));
  }

  // Moves up to `max` queued values, in order, to the end of `out` under one lock, waking as many waiting senders
  // as there is new room for. The count taken; Empty when nothing is queued yet, Closed when closed and empty.
  std::expected<std::size_t, RecvError> try_recv_many(std::vector<T>& out, std::size_t max) {
    std::lock_guard l(s_->mu);
    if (!s_->queue.empty() && max > 0) return take_many(out, max);
    const bool ended = s_->closed && s_->queue.empty();
    return std::unexpected(RecvError(ended ? ChannelErrorKind::Closed : ChannelErrorKind::Empty));
  }

  // Waits for a value or the close, then as try_recv_many. The count taken (at least 1 when max > 0); 0 once the
  // channel is closed and empty.
  asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t max) {
    auto& s = *s_;
    if (max == 0) co_return 0;
    for (;;) {
      {
        std::lock_guard l(s.mu);
        if (!s.queue.empty()) co_return take_many(out, max);
        if (s.closed) co_return 0;
      }
      auto ready = [&s] { return !s.queue.empty() || s.closed; };
      co_await s.receivers.park(s.mu, ready);
    }
  }

  // Completes when a value is queued or the channel is closed; takes nothing, so it is safe to abandon in a
  // select. Follow with try_recv.
  asio::awaitable<void> ready() {
    auto& s = *s_;
    co_await detail::throw_if_cancelled();
    for (;;) {
      {
        std::lock_guard l(s.mu);
        if (!s.queue.empty() || s.closed) co_return;
      }
      auto ready = [&s] { return !s.queue.empty() || s.closed; };
      co_await s.receivers.park(s.mu, ready);
    }
  }

  // Stops further sends; what is queued can still be received.
  void close() {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    s_->senders_waiting.wake_all();
    s_->close_watchers.wake_all();
    s_->receivers.wake_all();
  }

  bool is_closed() const {
    std::lock_guard l(s_->mu);
    return s_->closed;
  }
  bool is_empty() const {
    std::lock_guard l(s_->mu);
    return s_->queue.empty();
  }
  // Closed and nothing left to receive: recv would give nullopt.
  bool is_closed_and_empty() const {
    std::lock_guard l(s_->mu);
    return s_->closed && s_->queue.empty();
  }
  std::size_t size() const {
    std::lock_guard l(s_->mu);
    return s_->queue.size();
  }
  std::size_t sender_count() const {
    std::lock_guard l(s_->mu);
    return s_->senders;
  }
  std::size_t capacity() const { return s_->capacity; }

  // For merges and selects: `hook` is told of every value queued and of the close; true when a value or the
  // close is there already.
  bool watch(detail::Waiters::Hook* hook) {
    std::lock_guard l(s_->mu);
    s_->receivers.add_hook(hook);
    return !s_->queue.empty() || s_->closed;
  }
  void unwatch(detail::Waiters::Hook* hook) {
    std::lock_guard l(s_->mu);
    s_->receivers.remove_hook(hook);
  }

  // A new sender of this channel; an empty Sender when the channel is closed.
  Sender<T> make_sender() const {
    std::lock_guard l(s_->mu);
    if (s_->closed) return Sender<T>();
    ++s_->senders;
    return Sender<T>(s_);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  // requires: s_->mu is held and the queue is not empty.
  T take() {
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    if (s_->capacity != 0) s_->senders_waiting.wake_one();
    return v;
  }
  // requires: s_->mu is held, the queue is not empty and max > 0.
  std::size_t take_many(std::vector<T>& out, std::size_t max) {
    const std::size_t n = std::min(max, s_->queue.size());
    const auto first = s_->queue.begin();
    out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(first + n));
    s_->queue.erase(first, first + n);
    if (s_->capacity != 0) s_->senders_waiting.wake_up_to(n);
    return n;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel that holds at most `capacity` (at least 1) queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

// A channel without a bound: try_send never reports Full and send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace base::async
