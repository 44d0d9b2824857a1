// The blocking pool's threads and queue.
#include "base/async/blocking_pool.hpp"

#include "base/log.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace base::async::detail {

struct BlockingPool::State {
  explicit State(Options o) : opts(std::move(o)) {}
  const Options opts;
  std::mutex mu;
  std::condition_variable work_cv;  // a job was queued or shutdown began
  std::condition_variable exit_cv;  // a thread ended
  std::deque<Job> queue;            // guarded by mu
  std::size_t threads = 0;          // guarded by mu: threads alive
  std::size_t idle = 0;             // guarded by mu: threads waiting for a job
  std::size_t running = 0;          // guarded by mu: jobs running
  bool stopping = false;            // guarded by mu
};

BlockingPool::BlockingPool(Options o) : s_(std::make_shared<State>(std::move(o))) {}

BlockingPool::~BlockingPool() = default;

bool BlockingPool::submit(Job job) {
  std::unique_lock l(s_->mu);
  if (s_->stopping) return false;
  s_->queue.push_back(std::move(job));
  if (s_->idle >= s_->queue.size()) {
    s_->work_cv.notify_one();
    return true;
  }
  if (s_->threads >= s_->opts.max_threads) return true;  // a busy thread takes it when done
  std::string name = s_->opts.name();
  try {
    std::thread(thread_main, s_, std::move(name)).detach();
    ++s_->threads;
  } catch (const std::system_error&) {
    if (s_->threads > 0) return true;
    Job dropped = std::move(s_->queue.back());
    s_->queue.pop_back();
    l.unlock();
    return false;
  }
  return true;
}

void BlockingPool::thread_main(std::shared_ptr<State> s, std::string name) {
  if (s->opts.on_start) s->opts.on_start(name);
  std::unique_lock l(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      Job job = std::move(s->queue.front());
      s->queue.pop_front();
      ++s->running;
      l.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        base::log::logger("base::async::runtime")->error("blocking job failed: {}", e.what());
      }
      job = nullptr;  // the job's captures go here, on this thread, outside the lock
      l.lock();
      --s->running;
      continue;
    }
    if (s->stopping) break;
    ++s->idle;
    bool woken = s->work_cv.wait_for(l, s->opts.keep_alive, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (!woken) break;  // idle for keep_alive: the pool shrinks
  }
  --s->threads;
  s->exit_cv.notify_all();
}

std::size_t BlockingPool::shutdown(std::chrono::steady_clock::duration bound) {
  std::deque<Job> dropped;
  std::unique_lock l(s_->mu);
  s_->stopping = true;
  dropped.swap(s_->queue);
  s_->work_cv.notify_all();
  l.unlock();
  dropped.clear();  // unstarted jobs tell their callers, outside the lock
  l.lock();
  s_->exit_cv.wait_for(l, bound, [&] { return s_->threads == 0; });
  return s_->running;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard l(s_->mu);
  return s_->threads;
}

}  // namespace base::async::detail
