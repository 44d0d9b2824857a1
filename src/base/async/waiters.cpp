// Parking and waking coroutines for the async kit's primitives.
#include "base/async/waiters.hpp"

#include "base/async/sync_mutex.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/defer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace base::async::detail {

// One parked coroutine. Whoever flips `claimed` first (a waker under the owner's mutex, or the cancellation
// handler on the coroutine's executor) owns `resume` and calls it exactly once.
struct Waiters::Node {
  std::atomic<bool> claimed{false};
  std::move_only_function<void(std::error_code)> resume;
};

namespace {

struct CancelHandler {
  std::shared_ptr<Waiters::Node> node;
  void operator()(asio::cancellation_type type) {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    if (node->claimed.exchange(true)) return;
    auto resume = std::move(node->resume);
    resume(asio::error::operation_aborted);
  }
};

// A wake-up is deferred, not posted, to the woken coroutine's executor: when the waker runs on the worker the
// woken coroutine lives on, the handler goes to that worker's own queue and runs after the waker's current
// handler returns, without a trip through the worker's shared queue. From any other thread (another worker, a
// blocking job, a foreign thread, a worker of another run time) it is an ordinary post, which signals the
// coroutine's worker. The woken coroutine therefore never runs in parallel with the rest of the waker's handler,
// only after it; which is a schedule a post allows too, so code correct under one is correct under the other.
// What it does demand: a handler that wakes someone must get to its next suspension point without waiting for
// anything on its thread. A worker that blocks (block_on of another run time, a future's get, a condition wait,
// a spin on a flag) after a wake-up holds the woken coroutine in its queue until it unblocks, and deadlocks if it
// waits for that coroutine; and a handler that computes for long delays every coroutine of its worker by as much
// (tasks stay on the worker they were placed on). Long work belongs in the blocking pool.
template <class Handler>
std::move_only_function<void(std::error_code)> make_resume(Handler handler) {
  return [h = std::move(handler)](std::error_code ec) mutable {
    auto ex = asio::get_associated_executor(h);
    asio::defer(ex, [h = std::move(h), ec]() mutable { h(ec); });
  };
}

}  // namespace

Waiters::~Waiters() = default;

int& sync_locks_held() {
  thread_local int held = 0;
  return held;
}

void check_no_sync_lock() {
  if (sync_locks_held() > 0) throw std::logic_error("synchronous lock held across a suspension");
}

asio::awaitable<void> Waiters::park(std::mutex& mu, FnRef ready) {
  check_no_sync_lock();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&](auto handler) {
        std::unique_lock lock(mu);
        if (ready()) {
          lock.unlock();
          make_resume(std::move(handler))(std::error_code{});
          return;
        }
        purge();
        auto node = std::make_shared<Node>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        node->resume = make_resume(std::move(handler));
        nodes_.push_back(node);
        if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{std::move(node)});
      },
      asio::use_awaitable);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // The wake-up this waiter got may have been the only one: hand it to the next waiter.
    {
      std::lock_guard lock(mu);
      wake_one();
    }
    throw std::system_error(asio::error::operation_aborted);
  }
}

void Waiters::wake_one() { wake_up_to(1); }

void Waiters::wake_up_to(std::size_t n) {
  notify_hooks();
  while (n > 0 && head_ < nodes_.size()) {
    auto node = std::move(nodes_[head_++]);
    if (node->claimed.exchange(true)) continue;
    auto resume = std::move(node->resume);
    resume(std::error_code{});
    --n;
  }
  if (head_ == nodes_.size()) {
    nodes_.clear();
    head_ = 0;
  }
}

// The nodes are taken off the list in place: a wake-up is deferred, so nobody parks again before this returns,
// and a list moved out would cost a new list on every call, with or without waiters.
void Waiters::wake_all() { wake_up_to(SIZE_MAX); }

bool Waiters::empty() const {
  for (std::size_t i = head_; i < nodes_.size(); ++i)
    if (!nodes_[i]->claimed.load()) return false;
  return true;
}

void Waiters::add_hook(Hook* hook) { hooks_.push_back(hook); }

void Waiters::remove_hook(Hook* hook) { std::erase(hooks_, hook); }

void Waiters::notify_hooks() {
  for (Hook* h : hooks_) h->notify();
}

// Drops the nodes already woken or cancelled, and the room of those taken off the front.
void Waiters::purge() {
  nodes_.erase(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  std::erase_if(nodes_, [](const std::shared_ptr<Node>& n) { return n->claimed.load(); });
}

asio::awaitable<bool> is_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  bool cancelled = state.cancelled() != asio::cancellation_type::none;
  co_return cancelled;
}

asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace base::async::detail
