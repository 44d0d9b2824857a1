// The shared work pool: helper threads, parked while idle, that take parts of the jobs in progress.
#include "base/work_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace base {

namespace {

// How long an idle helper spins for more work before it parks. Work handed over in a stream of small parts (a
// decoder's batches, an export's blocks) comes every few tens of microseconds; a parked helper costs the thread
// that hands over the next part a wake-up system call, and the helper a sleep and a wake, which on a virtual
// machine cost more than the part's own work.
constexpr auto kSpin = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until `done()` holds or kSpin has passed (the clock read every 64 turns).
template <class Done>
void spin_until(const Done& done) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1; !done(); ++i) {
    cpu_relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
  }
}

}  // namespace

// Lives on the stack of the thread in run(), which removes it only once `done` reached `parts`.
struct WorkPool::Job {
  const std::function<void(size_t)>* f;
  size_t parts;
  size_t next = 0;  // guarded by mu_: the next part to claim
  // Parts whose call returned: changed under mu_, read without it only by the owner's spin.
  std::atomic<size_t> done = 0;
  std::condition_variable all_done;
};

WorkPool::WorkPool(unsigned helpers, Idle idle) {
  // Spinning takes a processor while it lasts.
  spin_ = idle == Idle::spin || (idle == Idle::automatic && usable_processors() > helpers + 1);
  threads_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      threads_.emplace_back([this] { helper_main(); });
    } catch (const std::system_error&) {
      break;  // no thread to spare: fewer hands
    }
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
    added_.fetch_add(1, std::memory_order_release);
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkPool::Job* WorkPool::claimable() {
  for (Job* j : jobs_)
    if (j->next < j->parts) return j;
  return nullptr;
}

void WorkPool::helper_main() {
  std::unique_lock l(mu_);
  for (;;) {
    Job* job = claimable();
    if (!job && !posted_.empty()) {
      std::shared_ptr<Posted> p = std::move(posted_.front());
      posted_.pop_front();
      p->state_.store(Posted::kRunning, std::memory_order_relaxed);
      l.unlock();
      p->f_();
      l.lock();
      p->state_.store(Posted::kDone, std::memory_order_release);
      posted_done_.notify_all();
      continue;
    }
    if (!job) {
      if (stop_) return;
      if (spin_ && spin_for_work(l)) continue;
      work_.wait(l);
      continue;
    }
    const size_t i = job->next++;
    l.unlock();
    (*job->f)(i);
    l.lock();
    // The job stays alive until its owner sees this increment under the lock held here: an owner that spun and
    // saw it without the lock takes the lock before it lets the job go.
    if (job->done.fetch_add(1, std::memory_order_release) + 1 == job->parts) job->all_done.notify_one();
  }
}

bool WorkPool::spin_for_work(std::unique_lock<std::mutex>& l) {
  const std::uint64_t seen = added_.load(std::memory_order_relaxed);
  l.unlock();
  spin_until([&] { return added_.load(std::memory_order_acquire) != seen; });
  l.lock();
  // Exact under the lock: whatever is added after this check comes with a notify, which this helper waits for.
  return added_.load(std::memory_order_relaxed) != seen;
}

void WorkPool::run(size_t parts, const std::function<void(size_t)>& f) {
  if (parts <= 1 || threads_.empty()) {
    for (size_t i = 0; i < parts; ++i) f(i);
    return;
  }
  Job job{&f, parts};
  std::unique_lock l(mu_);
  jobs_.push_back(&job);
  added_.fetch_add(1, std::memory_order_release);
  l.unlock();
  const size_t wake = std::min(parts - 1, threads_.size());
  for (size_t k = 0; k < wake; ++k) work_.notify_one();
  l.lock();
  while (job.next < job.parts) {
    const size_t i = job.next++;
    l.unlock();
    f(i);
    l.lock();
    job.done.fetch_add(1, std::memory_order_relaxed);
  }
  // The helpers' last parts end within microseconds of the caller's own: spinning for them (where helpers spin for
  // work) spares the caller a sleep and the last helper a wake-up call.
  if (spin_ && job.done.load(std::memory_order_relaxed) != job.parts) {
    l.unlock();
    spin_until([&] { return job.done.load(std::memory_order_acquire) == job.parts; });
    l.lock();
  }
  job.all_done.wait(l, [&] { return job.done.load(std::memory_order_relaxed) == job.parts; });
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
}

std::shared_ptr<WorkPool::Posted> WorkPool::post(std::move_only_function<void()> f) {
  auto p = std::make_shared<Posted>();
  p->f_ = std::move(f);
  if (threads_.empty()) return p;
  {
    std::lock_guard l(mu_);
    posted_.push_back(p);
    added_.fetch_add(1, std::memory_order_release);
  }
  work_.notify_one();
  return p;
}

bool WorkPool::run_if_queued(Posted& p) {
  {
    std::lock_guard l(mu_);
    if (p.state_.load(std::memory_order_relaxed) != Posted::kQueued) return false;
    // Not taken: it is still in the queue (unless the pool has no helpers and never queued it).
    auto it = std::find_if(posted_.begin(), posted_.end(), [&](const auto& q) { return q.get() == &p; });
    if (it != posted_.end()) posted_.erase(it);
    p.state_.store(Posted::kRunning, std::memory_order_relaxed);
  }
  p.f_();
  {
    std::lock_guard l(mu_);
    p.state_.store(Posted::kDone, std::memory_order_release);
  }
  posted_done_.notify_all();  // another thread may be in finish() for it
  return true;
}

void WorkPool::finish(Posted& p) {
  if (p.done() || run_if_queued(p)) return;
  std::unique_lock l(mu_);
  posted_done_.wait(l, [&] { return p.state_.load(std::memory_order_relaxed) == Posted::kDone; });
}

unsigned WorkPool::usable_processors() {
  // The processors this process may run on (a container's or taskset's share), not all the machine's.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

WorkPool& WorkPool::shared() {
  static WorkPool pool(std::clamp(usable_processors(), 1u, 4u) - 1);
  return pool;
}

}  // namespace base
