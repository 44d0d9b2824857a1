// The async run time: worker threads running coroutine tasks, a blocking pool, task handles and outcomes.
#pragma once

#include "base/async/errors.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace base::async {

struct RuntimeOptions {
  // Worker threads are named "<name>-<n>", n counting from 0 in this run time, unless `thread_name` is set.
  std::string name = "dc-rt";
  std::size_t worker_threads = 0;  // 0: one per hardware thread
  std::size_t blocking_threads = 4;
  // Called once for each worker thread started, on the starting thread; gives the thread's full name. Linux
  // keeps 15 bytes of it; logs keep the full name.
  std::function<std::string()> thread_name;
};

// How a task ended.
enum class TaskOutcomeKind {
  Completed,  // ran to its end
  Cancelled,  // aborted (by its handle, its set, or the run time's shutdown)
  Panicked,   // ended by an exception
};

struct TaskOutcome {
  TaskOutcomeKind kind = TaskOutcomeKind::Completed;
  std::string text;  // for Panicked: the exception's text; for Cancelled: "task was cancelled"

  bool completed() const { return kind == TaskOutcomeKind::Completed; }
};

namespace detail {
struct RuntimeCore;
struct TaskEntry;
}  // namespace detail

// A started task. Dropping the handle detaches the task (it keeps running).
class JoinHandle {
 public:
  JoinHandle() = default;

  // Asks the task to stop: its current and later waits fail with operation_aborted, which unwinds it.
  void abort() const;
  bool is_finished() const;
  // Waits for the task's end.
  asio::awaitable<TaskOutcome> join() const;
  explicit operator bool() const { return e_ != nullptr; }

 private:
  friend class RuntimeHandle;
  friend class TaskSet;
  friend class TaskTracker;
  explicit JoinHandle(std::shared_ptr<detail::TaskEntry> e) : e_(std::move(e)) {}
  std::shared_ptr<detail::TaskEntry> e_;
};

// A cheap copy that spawns onto a run time; valid after the run time is gone (spawning then does nothing).
class RuntimeHandle {
 public:
  // Starts `task` on its own strand of the run time. After shutdown began the task is dropped unstarted and
  // the handle reports Cancelled.
  JoinHandle spawn(asio::awaitable<void> task) const;
  asio::any_io_executor executor() const;
  // The run time whose worker thread calls this; nullopt elsewhere.
  static std::optional<RuntimeHandle> current();

 private:
  friend class Runtime;
  friend class TaskSet;
  friend class TaskTracker;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::RuntimeCore> c_;
};

class Runtime {
 public:
  // A pool of worker threads.
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> multi_thread(RuntimeOptions options = {});
  // One worker thread.
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> single_thread(RuntimeOptions options = {});

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down. Dropped on one of its own worker threads, it hands the shutdown to a thread of its own.
  ~Runtime();

  RuntimeHandle handle() const { return RuntimeHandle(c_); }
  JoinHandle spawn(asio::awaitable<void> task) const { return handle().spawn(std::move(task)); }
  asio::any_io_executor executor() const { return handle().executor(); }

  // Runs `task` on the run time and blocks the calling thread (not a worker of this run time) until it ends;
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

  // Stops every task (abort, then wait for each to unwind), then stops the threads. Idempotent.
  void shutdown();

  std::size_t worker_count() const;
  // Full names of the worker threads, in start order.
  std::vector<std::string> thread_names() const;
  // Tasks started and not yet ended.
  std::size_t live_tasks() const;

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

namespace detail {
// Runs `job` on the blocking pool of the calling worker's run time (inline elsewhere) and resumes the caller
// on its own executor. Not cancellable: the caller resumes only after `job` has returned.
asio::awaitable<void> run_blocking(std::move_only_function<void()> job);
}  // namespace detail

// Runs `f` on the blocking pool and gives its result; an exception thrown by `f` is rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking([&] {
      try {
        f();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    co_await detail::run_blocking([&] {
      try {
        out.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    co_return std::move(*out);
  }
}

// The current worker thread's full name ("" off the run times).
const std::string& current_thread_name();

}  // namespace base::async
