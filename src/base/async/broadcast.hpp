// Broadcast channels: every receiver gets every value; one that falls behind learns how many it missed.
#pragma once

#include "base/async/errors.hpp"
#include "base/async/waiters.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base::async {

// Why a broadcast receive gave no value.
enum class BroadcastErrorKind {
  Lagged,  // values were overwritten before this receiver read them; missed() says how many
  Closed,  // every sender is gone and this receiver has read everything still held
  Empty,   // nothing new yet (try_recv only)
};
std::string_view describe(BroadcastErrorKind kind);

struct BroadcastError : base::Error<BroadcastErrorKind> {
  using Error::Error;
  using enum BroadcastErrorKind;
  static BroadcastError lagged(std::uint64_t n) {
    BroadcastError e(BroadcastErrorKind::Lagged);
    e.missed_ = n;
    return e;
  }
  // For Lagged: the number of values this receiver skipped.
  std::uint64_t missed() const { return missed_; }
  bool lagged() const { return kind() == BroadcastErrorKind::Lagged; }

 private:
  std::uint64_t missed_ = 0;
};

namespace detail {

// The last `capacity` values, numbered from 0 in sending order; `head` is the number of the oldest one held.
// requires: the fields below `mu` are read and written with `mu` held.
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> values;
  std::uint64_t head = 0;  // number of values.front()
  std::size_t senders = 1;
  std::size_t receivers = 1;
  Waiters receivers_waiting;

  std::uint64_t tail() const { return head + values.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending end; copies are counted, and when the last one goes the receivers see Closed once they have read
// what is held. Sending never waits: a full channel drops its oldest value.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      if (--s_->senders == 0) s_->receivers_waiting.wake_all();
    }
    s_.reset();
  }

  // Sends `value` to every receiver now subscribed and gives how many there are; with none, the value is
  // handed back. The oldest value is dropped when `capacity` are held.
  std::expected<std::size_t, T> send(T value) {
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard l(s_->mu);
    if (s_->receivers == 0) return std::unexpected(std::move(value));
    if (s_->values.size() == s_->capacity) {
      dropped.emplace(std::move(s_->values.front()));
      s_->values.pop_front();
      ++s_->head;
    }
    s_->values.push_back(std::move(value));
    s_->receivers_waiting.wake_all();
    return s_->receivers;
  }

  // A new receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard l(s_->mu);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->tail());
  }
  std::size_t receiver_count() const {
    std::lock_guard l(s_->mu);
    return s_->receivers;
  }
  std::size_t capacity() const { return s_->capacity; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

// One receiver's position in the channel (move-only). Values are copied out to each receiver.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      --s_->receivers;
    }
    s_.reset();
  }

  // The next value. A receiver that fell behind gets Lagged(n) once, n being the values it missed, and then
  // continues from the oldest value still held. Closed once every sender is gone and nothing is left.
  asio::awaitable<std::expected<T, BroadcastError>> recv() {
    auto& s = *s_;
    for (;;) {
      {
        std::lock_guard l(s.mu);
        auto r = take();
        if (r || r.error().kind() != BroadcastErrorKind::Empty) co_return r;
      }
      auto ready = [&s, this] { return next_ < s.head || next_ < s.tail() || s.senders == 0; };
      co_await s.receivers_waiting.park(s.mu, ready);
    }
  }

  // As recv, without waiting: Empty when nothing new was sent yet.
  std::expected<T, BroadcastError> try_recv() {
    std::lock_guard l(s_->mu);
    return take();
  }

  // A new receiver at this one's position.
  BroadcastReceiver resubscribe() const {
    std::lock_guard l(s_->mu);
    ++s_->receivers;
    return BroadcastReceiver(s_, next_);
  }
  explicit operator bool() const { return s_ != nullptr; }

  // For merges and selects: the lock and wake-ups of the channel.
  bool watch(detail::Waiters::Hook* hook) {
    std::lock_guard l(s_->mu);
    s_->receivers_waiting.add_hook(hook);
    return next_ < s_->tail() || s_->senders == 0;
  }
  void unwatch(detail::Waiters::Hook* hook) {
    std::lock_guard l(s_->mu);
    s_->receivers_waiting.remove_hook(hook);
  }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}

  // requires: s_->mu is held.
  std::expected<T, BroadcastError> take() {
    auto& s = *s_;
    if (next_ < s.head) {
      std::uint64_t missed = s.head - next_;
      next_ = s.head;
      return std::unexpected(BroadcastError::lagged(missed));
    }
    if (next_ < s.tail()) return s.values[static_cast<std::size_t>(next_++ - s.head)];
    return std::unexpected(BroadcastError(s.senders == 0 ? BroadcastErrorKind::Closed : BroadcastErrorKind::Empty));
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_ = 0;  // number of the next value to read; touched only by this receiver's owner
};

// A broadcast channel holding the last `capacity` (at least 1) values, and its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace base::async
