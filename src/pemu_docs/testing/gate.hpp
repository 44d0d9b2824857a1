// A gate that coroutines wait at until a test thread opens it, telling the test when the first one arrives.
#pragma once

#include <atomic>
#include <future>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/async/notify.hpp"
#include "pemu_docs/sync/replica.hpp"

namespace pemu::docs::testing {

class Gate {
 public:
  asio::awaitable<void> pass() {
    if (!arrived_.exchange(true)) first_.set_value();
    while (!open_.load()) {
      auto n = notify_.notified();
      if (open_.load()) break;
      co_await std::move(n);
    }
  }
  // Blocks the test thread until a coroutine waits at the gate.
  void wait_arrival() { arrival_.wait(); }
  void open() {
    open_.store(true);
    notify_.notify_waiters();
  }

  // A content-status callback that waits here, then reports Complete.
  static sync::ContentStatusCallback status_callback(std::shared_ptr<Gate> gate) {
    return std::make_shared<const std::function<asio::awaitable<ContentStatus>(const Hash&)>>(
        [gate](const Hash&) -> asio::awaitable<ContentStatus> {
          co_await gate->pass();
          co_return ContentStatus::Complete;
        });
  }

 private:
  std::atomic<bool> open_{false};
  std::atomic<bool> arrived_{false};
  std::promise<void> first_;
  std::shared_future<void> arrival_ = first_.get_future().share();
  base::async::Notify notify_;
};

}  // namespace pemu::docs::testing
