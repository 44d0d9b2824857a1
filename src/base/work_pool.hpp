// A few threads started once and parked between uses, that share the parts of a job with the thread that runs it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class WorkPool {
 public:
  // Starts up to `helpers` threads (fewer when the system has none to spare).
  explicit WorkPool(unsigned helpers);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Lets the helpers finish what they took and joins them. requires: no run() in progress.
  ~WorkPool();

  // Calls f(i) exactly once for each i in [0, parts) and returns once every call has returned. The caller takes
  // parts itself while idle helpers take the others, so a job is never held up by helpers busy elsewhere (several
  // threads may run jobs at once). requires: f does not throw.
  void run(size_t parts, const std::function<void(size_t)>& f);

  unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

  // The process's pool: up to 3 helpers (one fewer than the hardware threads), started on first use and joined
  // at exit.
  static WorkPool& shared();

 private:
  struct Job;
  void helper_main();
  Job* claimable();  // requires: mu_ is held

  std::mutex mu_;
  std::condition_variable work_;
  std::vector<Job*> jobs_;  // guarded by mu_: jobs in progress, oldest first
  bool stop_ = false;       // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace base
