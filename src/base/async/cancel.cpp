// Cancellation tokens over the kit's waiter lists.
#include "base/async/cancel.hpp"

#include "base/async/waiters.hpp"

#include <asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace base::async {

struct CancellationToken::Node {
  std::mutex mu;
  bool cancelled = false;                          // guarded by mu; never goes back to false
  std::vector<std::weak_ptr<Node>> children;       // guarded by mu
  detail::Waiters waiters;
};

CancellationToken::CancellationToken() : n_(std::make_shared<Node>()) {}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<Node>> children;
  {
    std::lock_guard l(n_->mu);
    if (n_->cancelled) return;
    n_->cancelled = true;
    children.swap(n_->children);
    n_->waiters.wake_all();
  }
  // Children are cancelled outside the parent's lock: locks are only ever taken parent before child when
  // adding, and one at a time here.
  for (auto& weak : children)
    if (auto child = weak.lock()) CancellationToken(std::move(child)).cancel();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard l(n_->mu);
  return n_->cancelled;
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<Node>();
  std::lock_guard l(n_->mu);
  if (n_->cancelled) {
    child->cancelled = true;
  } else {
    std::erase_if(n_->children, [](const std::weak_ptr<Node>& w) { return w.expired(); });
    n_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

bool CancellationToken::watch(detail::Waiters::Hook* hook) const {
  std::lock_guard l(n_->mu);
  n_->waiters.add_hook(hook);
  return n_->cancelled;
}

void CancellationToken::unwatch(detail::Waiters::Hook* hook) const {
  std::lock_guard l(n_->mu);
  n_->waiters.remove_hook(hook);
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto n = n_;
  for (;;) {
    {
      std::lock_guard l(n->mu);
      if (n->cancelled) co_return;
    }
    co_await n->waiters.park(n->mu, [&] { return n->cancelled; });
  }
}

}  // namespace base::async
