// The one suspension primitive of the async kit: coroutines park on a Waiters list until woken or cancelled.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <vector>
#include <memory>
#include <mutex>

namespace base::async::detail {

// A borrowed predicate: a callable that outlives the call it is passed to (a lambda written in the co_await
// expression lives until that expression completes).
class FnRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>)
  FnRef(F&& f)  // NOLINT: converts from any callable
      : ctx_(const_cast<void*>(static_cast<const void*>(&f))),
        fn_([](void* c) -> bool { return (*static_cast<std::remove_reference_t<F>*>(c))(); }) {}
  bool operator()() const { return fn_(ctx_); }

 private:
  void* ctx_;
  bool (*fn_)(void*);
};

// A list of parked coroutines guarded by a mutex that the owner shares with its own state.
//
// Every primitive of the kit keeps its state under one std::mutex and a Waiters list per kind of event. The
// caller takes what it wants under that mutex; when there is nothing, it parks, and park re-checks `ready` under
// the mutex in the same critical section that enqueues it, so a change made under the mutex and followed by
// wake_one/wake_all is never missed:
//
//   for (;;) {
//     { std::lock_guard l(mu); if (<can take>) return <take>; }
//     co_await waiters.park(mu, ready);
//   }
//
// park never consumes anything: it returns after a wake-up (or at once when `ready()` already holds), and the
// caller takes under the mutex. Wake-ups are delivered by deferring the parked coroutine's handler to its own
// executor; nothing runs inline in the waker. On a worker of the same run time the woken coroutine runs on that
// worker after the waker's current handler returns (no other worker is signalled); elsewhere it is queued as
// by a post. Hence the rule for every coroutine and handler on a worker: after waking anyone, reach the next
// suspension point without blocking the thread (no block_on, future get, condition wait or spin) and without
// long computation, which belongs in the blocking pool; a worker that blocks holds the coroutines it woke, and
// deadlocks if it waits for one of them. park honours the coroutine's cancellation slot: terminal
// cancellation completes it with operation_aborted, thrown into the coroutine. A park that was woken but whose
// coroutine was cancelled meanwhile also throws (and passes its wake-up on), so that a coroutine cancelled in a
// select never takes anything.
class Waiters {
 public:
  struct Node;

  // An observer told of every wake-up of the list, without taking part in it: a keyed merge or a select
  // watches its sources this way. notify() runs with the owner's mutex held: it must be short, must not block
  // and may take only locks that are never held while taking an owner's mutex.
  struct Hook {
    virtual void notify() = 0;

   protected:
    ~Hook() = default;
  };

  Waiters() = default;
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;
  ~Waiters();

  // Suspends until woken; returns at once (through the executor) when `ready()`, evaluated with `mu` held, is
  // true. `ready` must not change anything and must stay valid until park completes.
  asio::awaitable<void> park(std::mutex& mu, FnRef ready);

  // requires: the owner's mutex is held.
  void wake_one();
  void wake_all();
  void wake_up_to(std::size_t n);  // wake_one n times, stopping early once no one is parked
  bool empty() const;  // requires: the owner's mutex is held; true when no live waiter is parked

  // requires: the owner's mutex is held. A hook stays until removed; remove it before it is destroyed.
  void add_hook(Hook* hook);
  void remove_hook(Hook* hook);

 private:
  void purge();
  void notify_hooks();
  // Parked in order: nodes_[head_] first. A vector, not a deque, so that a list nobody waits on holds no
  // memory (a deque allocates when it is made, and the run time makes lists by the thousand: every stream, channel
  // and lock has some).
  std::vector<std::shared_ptr<Node>> nodes_;
  std::size_t head_ = 0;
  std::vector<Hook*> hooks_;
};

// Throws operation_aborted into the calling coroutine when its cancellation state says it was cancelled.
asio::awaitable<void> throw_if_cancelled();
// True when the calling coroutine has been cancelled.
asio::awaitable<bool> is_cancelled();

}  // namespace base::async::detail
