// The async run time: worker threads running coroutine tasks, a blocking pool, spawning typed tasks.
#pragma once

#include "base/async/errors.hpp"
#include "base/async/task.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace base::async {

struct RuntimeOptions {
  // Threads are named "<name>-<n>" (workers) and "<name>-blocking-<n>" (blocking pool), n counting from 0 in
  // this run time, unless `thread_name` is set.
  std::string name = "dc-rt";
  std::size_t worker_threads = 0;  // 0: one per hardware thread
  // The blocking pool starts threads as jobs arrive, up to this bound (at least 1); more jobs queue.
  std::size_t blocking_threads = 64;
  // A blocking thread with nothing to do for this long ends.
  std::chrono::steady_clock::duration blocking_keep_alive = std::chrono::seconds(10);
  // How long shutdown waits for blocking jobs still running before it logs them and leaves them behind.
  std::chrono::steady_clock::duration shutdown_timeout = std::chrono::seconds(10);
  // Called once for every thread the run time starts (workers and blocking threads), on the starting thread;
  // gives the thread's full name. Linux keeps 15 bytes of it; logs keep the full name.
  std::function<std::string()> thread_name;
};

// A cheap copy that spawns onto a run time; valid after the run time is gone (spawning then does nothing).
class RuntimeHandle {
 public:
  // Starts `task` on its own strand on the worker with the fewest live tasks (a pinned handle: on its worker),
  // where it stays (so long work belongs in the blocking pool). After shutdown began the task is dropped unstarted
  // and the handle reports Cancelled.
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) const {
    if constexpr (std::is_void_v<T>) {
      return JoinHandle<T>(spawn_entry(std::move(task), nullptr));
    } else {
      auto slot = std::make_shared<detail::ResultSlot<T>>();
      auto run = detail::fill_slot(slot, std::move(task));
      return JoinHandle<T>(spawn_entry(std::move(run), std::move(slot)));
    }
  }
  // A pinned handle's worker; else the calling worker's; elsewhere a worker's as a task is placed.
  asio::any_io_executor executor() const;
  const std::string& name() const;
  // The run time whose thread (worker or blocking) calls this; nullopt elsewhere.
  static std::optional<RuntimeHandle> current();

  // A handle of the same run time whose tasks (spawned through it, or through a task set made with it) all go to
  // one worker: the calling worker when called on one of the run time's workers, else the worker spawn would place
  // a task on now. A pinned handle gives itself. Tasks that mostly wake one another (an actor and the actors it
  // feeds) then hand their wake-ups over in that worker's own queue instead of signalling another thread; the price
  // is that they share the thread, so only tasks that do little at a time belong together.
  RuntimeHandle pinned() const;
  bool is_pinned() const { return worker_ != kAnyWorker; }
  // Both handles spawn onto the same run time (whatever worker either is pinned to).
  bool same_runtime(const RuntimeHandle& other) const { return c_ == other.c_; }

 private:
  friend class Runtime;
  friend class TaskSet;
  friend class TaskTracker;
  template <class U>
  friend class JoinSet;
  static constexpr std::size_t kAnyWorker = SIZE_MAX;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::TaskEntry> spawn_entry(asio::awaitable<void> task, std::shared_ptr<void> slot) const;
  std::shared_ptr<detail::RuntimeCore> c_;
  std::size_t worker_ = kAnyWorker;  // the worker every spawn goes to; kAnyWorker: the least loaded one
};

class Runtime {
 public:
  // A pool of worker threads.
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> multi_thread(RuntimeOptions options = {});
  // One worker thread.
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> single_thread(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down. Dropped on one of its own threads, it hands the shutdown to a thread of its own.
  ~Runtime();

  RuntimeHandle handle() const { return RuntimeHandle(c_); }
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) const {
    return handle().spawn(std::move(task));
  }
  asio::any_io_executor executor() const { return handle().executor(); }
  const std::string& name() const { return handle().name(); }

  // Runs `task` on the run time and blocks the calling thread (not a thread of this run time) until it ends;
  // an exception that ends the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(task));
    } else {
      std::optional<T> out;
      block_on_void(store(out, std::move(task)));
      return std::move(*out);
    }
  }

  // Stops every task (abort, then wait for each to unwind), then stops the threads. Blocking jobs still
  // running are waited for up to RuntimeOptions::shutdown_timeout; what is left then is logged and finishes
  // on its own thread, its result dropped. Idempotent.
  void shutdown();

  std::size_t worker_count() const;
  // Full names of the worker threads, in start order.
  std::vector<std::string> thread_names() const;
  // Tasks started and not yet ended.
  std::size_t live_tasks() const;
  // Threads of the blocking pool now alive.
  std::size_t blocking_threads() const;

 private:
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> make(const RuntimeOptions& o, std::size_t n);
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> c) : c_(std::move(c)) {}
  template <class T>
  static asio::awaitable<void> store(std::optional<T>& out, asio::awaitable<T> task) {
    out.emplace(co_await std::move(task));
  }
  void block_on_void(asio::awaitable<void> task);

  std::shared_ptr<detail::RuntimeCore> c_;
};

// The current thread's full name as a run time named it ("" elsewhere).
const std::string& current_thread_name();

}  // namespace base::async
