// Cancellation tokens: a tree of flags; cancelling a token cancels its children, and anyone can wait for it.
#pragma once

#include "base/async/waiters.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace base::async {

// Cheap to copy; copies share one flag. A child is cancelled with its parent (or on its own), never the other
// way round.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // A new token cancelled when this one is (at once, if this one already is).
  CancellationToken child_token() const;
  // Completes once the token is cancelled.
  asio::awaitable<void> cancelled() const;

  bool same_token(const CancellationToken& o) const { return n_ == o.n_; }

  // For selects: `hook` is told of the cancellation; true when cancelled already.
  bool watch(detail::Waiters::Hook* hook) const;
  void unwatch(detail::Waiters::Hook* hook) const;

  struct Node;

 private:
  explicit CancellationToken(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  std::shared_ptr<Node> n_;
};

// Cancels its token when dropped, unless disarmed.
class CancelOnDrop {
 public:
  explicit CancelOnDrop(CancellationToken t) : t_(std::move(t)) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() {
    if (armed_) t_.cancel();
  }
  void disarm() { armed_ = false; }
  const CancellationToken& token() const { return t_; }

 private:
  CancellationToken t_;
  bool armed_ = true;
};

}  // namespace base::async
