// A few threads started once and parked between uses (after a short spin where processors are to spare), that
// share the parts of a job with the thread that runs it, or run jobs handed to them while the thread that posted
// them goes on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class WorkPool {
 public:
  // How a helper with nothing to do waits for work: parked on a condition variable at once, or after spinning a
  // few tens of microseconds (work handed over in a stream of small parts then finds it awake, and the thread that
  // hands it over pays no wake-up). `automatic` spins only where the helpers and the thread that hands work over
  // each have a processor of their own, with one to spare.
  enum class Idle { automatic, spin, park };
  // Starts up to `helpers` threads (fewer when the system has none to spare).
  explicit WorkPool(unsigned helpers, Idle idle = Idle::automatic);
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Lets the helpers finish what they took and joins them. requires: no run() in progress.
  ~WorkPool();

  // Calls f(i) exactly once for each i in [0, parts) and returns once every call has returned. The caller takes
  // parts itself while idle helpers take the others, so a job is never held up by helpers busy elsewhere (several
  // threads may run jobs at once). requires: f does not throw.
  void run(size_t parts, const std::function<void(size_t)>& f);

  unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }
  // Whether idle helpers spin before they park.
  bool spins() const { return spin_; }

  // A job handed to the helpers without waiting for it, so that the caller can go on with the next one while a
  // helper runs it. The caller takes it back with finish().
  class Posted {
   public:
    // The job has returned (its effects are visible to the thread that saw this).
    bool done() const { return state_.load(std::memory_order_acquire) == kDone; }
    // A helper (or a caller) has taken the job and it has not returned yet.
    bool running() const { return state_.load(std::memory_order_relaxed) == kRunning; }

   private:
    friend class WorkPool;
    enum : int { kQueued, kRunning, kDone };
    std::move_only_function<void()> f_;
    std::atomic<int> state_ = kQueued;  // changed under the pool's lock
  };
  // Queues `f` for the helpers (a pool without helpers leaves it to finish()). Helpers take the parts of run()'s
  // jobs before posted jobs. requires: f does not throw; every posted job is finished before the pool is destroyed
  // (or is left to a helper by dropping every handle of it).
  std::shared_ptr<Posted> post(std::move_only_function<void()> f);
  // Runs the job on the calling thread if no helper has taken it yet; true if it did.
  bool run_if_queued(Posted& p);
  // Returns once the job has run: here if no helper had taken it, else after the helper that did is done.
  void finish(Posted& p);

  // The process's pool: up to 3 helpers (one fewer than the processors it may run on), started on first use and
  // joined at exit.
  static WorkPool& shared();
  // The processors the process may run on: its affinity mask's, else the machine's hardware threads.
  static unsigned usable_processors();

 private:
  struct Job;
  void helper_main();
  Job* claimable();  // requires: mu_ is held
  // Waits a moment, spinning outside the lock, for work to be added; true if some was (or the pool stops).
  // requires: l holds mu_, and holds it again on return.
  bool spin_for_work(std::unique_lock<std::mutex>& l);

  std::mutex mu_;
  std::condition_variable work_;
  std::vector<Job*> jobs_;  // guarded by mu_: jobs in progress, oldest first
  std::deque<std::shared_ptr<Posted>> posted_;  // guarded by mu_: posted jobs no one has taken, oldest first
  std::condition_variable posted_done_;  // a posted job finished
  bool stop_ = false;       // guarded by mu_
  std::atomic<std::uint64_t> added_{0};  // changed under mu_: counts work added and the stop
  bool spin_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
