// Internal: the run time's blocking pool, threads started on demand up to a bound and ended when idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace base::async::detail {

// Jobs run in submission order on at most `max_threads` threads. Threads are detached and share the pool's
// state, so a job left running by shutdown can finish after the pool's owner is gone.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    std::size_t max_threads = 1;
    std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
    // Names the next thread (called on the submitting thread, with the pool's lock held: keep it short).
    std::function<std::string()> name;
    // Runs first on every new thread with its name.
    std::function<void(const std::string&)> on_start;
  };

  explicit BlockingPool(Options o);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; false (and `job` destroyed) once shutdown began or when no thread could be started.
  bool submit(Job job);
  // Refuses new jobs, drops queued ones, and waits up to `bound` for running jobs; gives how many still run.
  std::size_t shutdown(std::chrono::steady_clock::duration bound);

  std::size_t threads() const;

 private:
  struct State;
  static void thread_main(std::shared_ptr<State> s, std::string name);
  std::shared_ptr<State> s_;
};

}  // namespace base::async::detail
