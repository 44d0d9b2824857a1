// The async run time: worker threads each running an io_context of its own, tasks on strands with abort signals,
// the blocking pool.
#include "base/async/runtime.hpp"

#include "base/async/blocking.hpp"
#include "base/async/blocking_pool.hpp"
#include "base/async/sync_mutex.hpp"
#include "base/async/task_entry.hpp"
#include "base/log.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace base::async {

namespace detail {

// Emits a launched task's abort on its strand.
void emit_abort(const std::shared_ptr<TaskEntry>& e, const TaskStrand& strand);

namespace {
struct Worker;
thread_local RuntimeCore* tl_core = nullptr;            // on the run time's workers
thread_local Worker* tl_worker = nullptr;                // the same
thread_local std::weak_ptr<RuntimeCore> tl_blocking_core;  // on its blocking threads
thread_local const RuntimeCore* tl_blocking_owner = nullptr;  // the same, for comparison only
std::atomic<TaskId> next_task_id{1};

// Shutdowns handed to threads of their own (a run time dropped on one of its own workers).
std::mutex reapers_mu;
std::condition_variable reapers_cv;
std::size_t reapers = 0;  // guarded by reapers_mu
thread_local std::string tl_thread_name;

std::shared_ptr<spdlog::logger> logger() {
  static auto l = base::log::logger("base::async::runtime");
  return l;
}

void name_this_thread(const std::string& name) {
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  tl_thread_name = name;
}

// An io_context whose services can be shut down before any context of the run time is destroyed.
struct WorkerContext : asio::io_context {
  WorkerContext() : asio::io_context(1) {}
  void shut_down() { shutdown(); }
};

// One worker thread and the io_context only it runs. A task stays on the worker it was placed on: its strand,
// its timers and the sockets it opens belong to that context, so an I/O event completes on the thread that
// waits for it, with no hand-off to another worker on the way (a shared context hands its reactor to an idle
// worker, a futex wake, at nearly every event).
struct Worker {
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  WorkerContext io;
  std::optional<Work> work{io.get_executor()};
  std::thread thread;
  std::atomic<std::size_t> live{0};  // tasks placed here and not yet ended
  std::size_t index = 0;             // in the run time's workers; set before the thread starts
};
}  // namespace

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
  std::string name;                // read-only after start
  std::vector<std::unique_ptr<Worker>> workers;  // the vector is read-only after start; emptied once stopped
  std::atomic<std::size_t> next_worker{0};
  std::vector<std::string> names;  // set before the threads start; read-only after
  std::unique_ptr<BlockingPool> pool;
  std::chrono::steady_clock::duration shutdown_timeout{};
  std::size_t blocking_started = 0;  // guarded by the pool's lock (only its name callback touches it)

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;  // guarded by mu: no new tasks
  std::size_t spawning = 0;  // guarded by mu: spawn() calls that started a task and have not returned
  bool stopped = false;  // guarded by mu: threads joined, contexts gone
  std::unordered_set<std::shared_ptr<TaskEntry>> tasks;  // guarded by mu

  bool on_own_thread() const { return tl_core == this || tl_blocking_owner == this; }

  // Where a new task goes: the worker with the fewest live tasks, ties taken in turn.
  Worker& place() {
    const std::size_t n = workers.size();
    const std::size_t start = next_worker.fetch_add(1, std::memory_order_relaxed);
    Worker* best = workers[start % n].get();
    std::size_t best_live = best->live.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < n && best_live > 0; ++i) {
      Worker* w = workers[(start + i) % n].get();
      const std::size_t live = w->live.load(std::memory_order_relaxed);
      if (live < best_live) best = w, best_live = live;
    }
    return *best;
  }

  // Counts a spawn() call that passed the closing check until it returns.
  struct Spawning {
    RuntimeCore& core;
    ~Spawning() {
      std::lock_guard l(core.mu);
      --core.spawning;
      core.cv.notify_all();
    }
  };

  // `worker`: the index of the worker to run on; out of range, the least loaded one.
  std::shared_ptr<TaskEntry> spawn(asio::awaitable<void> task, std::shared_ptr<void> slot,
                                   std::move_only_function<void(const std::shared_ptr<TaskEntry>&)> on_finish,
                                   std::size_t worker) {
    auto e = std::make_shared<TaskEntry>();
    e->id = next_task_id.fetch_add(1, std::memory_order_relaxed);
    e->slot = std::move(slot);
    e->on_finish = std::move(on_finish);
    Worker* w = nullptr;
    {
      std::lock_guard l(mu);
      if (!closing) {
        w = worker < workers.size() ? workers[worker].get() : &place();
        w->live.fetch_add(1, std::memory_order_relaxed);
        e->strand.emplace(asio::make_strand(w->io.get_executor()));
        tasks.insert(e);
        ++spawning;
      }
    }
    if (!e->strand) {
      { auto unstarted = std::move(task); }
      finish_unstarted(e);
      return e;
    }
    auto self = shared_from_this();
    // The task may run on another worker, end and shut the run time down before this call returns; until it
    // returns, its copy of the strand still refers to the worker's context, which the shutdown keeps until then.
    const Spawning spawning_until_return{*this};
    auto strand = *e->strand;
#ifdef DC_TEST_SEAMS
    if (const auto& seam = before_launch_seam()) seam(e);
#endif
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(
                       e->signal.slot(), asio::bind_executor(strand, [self, e, w](std::exception_ptr error) {
                         w->live.fetch_sub(1, std::memory_order_relaxed);  // before finish lets shutdown go on
                         self->finish(e, error);
                       })));
    // An abort that came meanwhile (a shutdown finds the task as soon as it is placed) waited for the slot's
    // handler, which co_spawn connects in this thread: emitted earlier, it would race with that and be lost.
    bool abort_now = false;
    {
      std::lock_guard l(e->mu);
      e->launched = true;
      abort_now = e->abort_requested && !e->finished;
    }
    if (abort_now) emit_abort(e, strand);
    return e;
  }

  static void finish_unstarted(const std::shared_ptr<TaskEntry>& e) {
    std::move_only_function<void(const std::shared_ptr<TaskEntry>&)> hook;
    {
      std::lock_guard l(e->mu);
      e->finished = true;
      e->outcome = TaskOutcome{TaskOutcomeKind::Cancelled, "task was cancelled"};
      hook = std::move(e->on_finish);
      e->joiners.wake_all();
    }
    if (hook) hook(e);
  }

  // Runs on the task's strand once the coroutine has ended.
  void finish(const std::shared_ptr<TaskEntry>& e, std::exception_ptr error) {
    e->signal.slot().clear();
    std::move_only_function<void(const std::shared_ptr<TaskEntry>&)> hook;
    bool detached;
    TaskOutcome outcome;
    {
      std::lock_guard l(e->mu);
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::system_error& ex) {
          if (ex.code() == asio::error::operation_aborted && e->abort_requested)
            outcome = {TaskOutcomeKind::Cancelled, "task was cancelled"};
          else
            outcome = {TaskOutcomeKind::Panicked, ex.what()};
        } catch (const std::exception& ex) {
          outcome = {TaskOutcomeKind::Panicked, ex.what()};
        } catch (...) {
          outcome = {TaskOutcomeKind::Panicked, "unknown exception"};
        }
      }
      e->finished = true;
      e->outcome = outcome;
      e->strand.reset();
      hook = std::move(e->on_finish);
      detached = !hook;
      e->joiners.wake_all();
    }
    if (outcome.kind == TaskOutcomeKind::Panicked && detached) logger()->error("task failed: {}", outcome.text);
    if (hook) hook(e);
    {
      std::lock_guard l(mu);
      tasks.erase(e);
      cv.notify_all();
    }
  }

  void shutdown() {
    if (on_own_thread()) {
      // A worker cannot join itself, nor a blocking job wait for its own end: a thread of our own finishes.
      {
        std::lock_guard l(reapers_mu);
        ++reapers;
      }
      std::thread([self = shared_from_this()]() mutable {
        self->shutdown();
        self.reset();  // the run time's last objects go here, off its own threads
        std::lock_guard l(reapers_mu);
        --reapers;
        reapers_cv.notify_all();
      }).detach();
      return;
    }
    std::vector<std::shared_ptr<TaskEntry>> live;
    {
      std::unique_lock l(mu);
      if (closing) {
        cv.wait(l, [&] { return stopped; });
        return;
      }
      closing = true;
      live.assign(tasks.begin(), tasks.end());
    }
    for (auto& e : live) abort_task(e);
    live.clear();
    {
      std::unique_lock l(mu);
      while (!cv.wait_for(l, std::chrono::seconds(5), [&] { return tasks.empty() && spawning == 0; }))
        logger()->warn("runtime shutdown waits for {} tasks", tasks.size());
    }
    // Every task has ended, so nobody waits for a blocking job any more: running jobs are waited for only up
    // to the bound, then left to finish on their own threads.
    if (std::size_t left = pool->shutdown(shutdown_timeout))
      logger()->warn("runtime {} shutdown leaves {} blocking jobs running", name, left);
    for (auto& w : workers) {
      w->work.reset();
      w->io.stop();
    }
    for (auto& w : workers)
      if (w->thread.joinable()) w->thread.join();
    // Destroys whatever handlers are still queued while the run time's objects exist. A handler of one context
    // may hold an I/O object of another, so every context's services stop before any context goes.
    for (auto& w : workers) w->io.shut_down();
    std::vector<std::unique_ptr<Worker>> gone;
    {
      std::lock_guard l(mu);
      gone = std::move(workers);
      workers.clear();
    }
    gone.clear();
    std::lock_guard l(mu);
    stopped = true;
    cv.notify_all();
  }

  static void run_loop(asio::io_context* ctx) {
    for (;;) {
      try {
        ctx->run();
        return;
      } catch (const std::exception& ex) {
        logger()->error("handler failed: {}", ex.what());
      }
    }
  }

  std::expected<void, RuntimeError> start(const RuntimeOptions& o, std::size_t n_workers) {
    name = o.name;
    shutdown_timeout = o.shutdown_timeout;
    std::weak_ptr<RuntimeCore> weak = weak_from_this();
    pool = std::make_unique<BlockingPool>(BlockingPool::Options{
        .max_threads = std::max<std::size_t>(o.blocking_threads, 1),
        .keep_alive = o.blocking_keep_alive,
        .name = [this, fn = o.thread_name] {
          return fn ? fn() : name + "-blocking-" + std::to_string(blocking_started++);
        },
        .on_start = [weak, self = this](const std::string& thread_name) {
          name_this_thread(thread_name);
          tl_blocking_core = weak;
          tl_blocking_owner = self;
        },
    });
    for (std::size_t i = 0; i < n_workers; ++i)
      names.push_back(o.thread_name ? o.thread_name() : o.name + "-" + std::to_string(i));
    for (std::size_t i = 0; i < n_workers; ++i) {
      workers.push_back(std::make_unique<Worker>());
      workers.back()->index = i;
    }
    try {
      for (std::size_t i = 0; i < n_workers; ++i) {
        Worker* w = workers[i].get();
        w->thread = std::thread([this, w, name = names[i]] {
          name_this_thread(name);
          tl_core = this;
          tl_worker = w;
          run_loop(&w->io);
          tl_worker = nullptr;
          tl_core = nullptr;
        });
      }
    } catch (const std::system_error& ex) {
      shutdown();
      return std::unexpected(RuntimeError(RuntimeError::ThreadStart, base::AnyError(ex.what())));
    }
    return {};
  }
};

void wait_for_reapers() {
  std::unique_lock l(reapers_mu);
  reapers_cv.wait(l, [] { return reapers == 0; });
}

#ifdef DC_TEST_SEAMS
std::function<void(const std::shared_ptr<TaskEntry>&)>& before_launch_seam() {
  static std::function<void(const std::shared_ptr<TaskEntry>&)> seam;
  return seam;
}
#endif

void emit_abort(const std::shared_ptr<TaskEntry>& e, const TaskStrand& strand) {
  asio::dispatch(strand, [e] {
    {
      std::lock_guard l(e->mu);
      if (e->finished) return;
    }
    e->signal.emit(asio::cancellation_type::terminal);
  });
}

void abort_task(const std::shared_ptr<TaskEntry>& e) {
  std::optional<TaskStrand> strand;
  {
    std::lock_guard l(e->mu);
    if (e->finished || e->abort_requested) return;
    e->abort_requested = true;
    if (!e->launched) return;  // the spawn emits it once the task is launched
    strand = e->strand;
  }
  emit_abort(e, *strand);
}

std::shared_ptr<TaskEntry> spawn_task(const std::shared_ptr<RuntimeCore>& core, std::size_t worker,
                                      asio::awaitable<void> task, std::shared_ptr<void> slot,
                                      std::move_only_function<void(const std::shared_ptr<TaskEntry>&)> on_finish) {
  return core->spawn(std::move(task), std::move(slot), std::move(on_finish), worker);
}

TaskId task_id(const TaskEntry& e) { return e.id; }

bool task_finished(const TaskEntry& e) {
  std::lock_guard l(const_cast<TaskEntry&>(e).mu);
  return e.finished;
}

TaskOutcome task_outcome(TaskEntry& e) {
  std::lock_guard l(e.mu);
  return e.outcome;
}

const std::shared_ptr<void>& task_slot(const TaskEntry& e) { return e.slot; }

asio::awaitable<void> wait_task(std::shared_ptr<TaskEntry> e) {
  for (;;) {
    {
      std::lock_guard l(e->mu);
      if (e->finished) co_return;
    }
    co_await e->joiners.park(e->mu, [&] { return e->finished; });
  }
}

namespace {

// One caller's wait for a blocking job. Whoever takes `resume` first (the job's end, its cancellation, or the
// pool dropping it unstarted) completes the wait; the others find it empty.
struct BlockingWait {
  enum Status { Done, Abandoned, Refused };
  std::mutex mu;
  std::move_only_function<void(Status)> resume;  // guarded by mu

  void complete(Status s) {
    std::move_only_function<void(Status)> r;
    {
      std::lock_guard l(mu);
      r = std::move(resume);
      resume = nullptr;
    }
    if (r) r(s);
  }
};

struct BlockingJob {
  std::move_only_function<void()> job;
  std::shared_ptr<BlockingWait> wait;
  bool ran = false;

  BlockingJob(std::move_only_function<void()> j, std::shared_ptr<BlockingWait> w) : job(std::move(j)), wait(std::move(w)) {}
  BlockingJob(BlockingJob&&) = default;
  ~BlockingJob() {
    if (wait && !ran) wait->complete(BlockingWait::Refused);
  }
  void operator()() {
    ran = true;
    job();
    job = nullptr;
    wait->complete(BlockingWait::Done);
  }
};

struct BlockingCancel {
  std::shared_ptr<BlockingWait> wait;
  void operator()(asio::cancellation_type type) {
    if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none)
      wait->complete(BlockingWait::Abandoned);
  }
};

}  // namespace

asio::awaitable<std::expected<void, BlockingError>> run_blocking(std::move_only_function<void()> job) {
  check_no_sync_lock();
  RuntimeCore* core = tl_core;
  if (!core) {
    job();
    co_return std::expected<void, BlockingError>{};
  }
  auto status = co_await asio::async_initiate<decltype(asio::use_awaitable), void(BlockingWait::Status)>(
      [&](auto handler) {
        auto wait = std::make_shared<BlockingWait>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        wait->resume = [h = std::move(handler)](BlockingWait::Status s) mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), s]() mutable { h(s); });
        };
        if (slot.is_connected()) slot.template emplace<BlockingCancel>(BlockingCancel{wait});
        core->pool->submit(BlockingJob(std::move(job), wait));
      },
      asio::use_awaitable);
  if (status == BlockingWait::Abandoned) throw std::system_error(asio::error::operation_aborted);
  if (status == BlockingWait::Refused) co_return std::unexpected(BlockingError(BlockingErrorKind::Shutdown));
  co_return std::expected<void, BlockingError>{};
}

}  // namespace detail

std::shared_ptr<detail::TaskEntry> RuntimeHandle::spawn_entry(asio::awaitable<void> task,
                                                              std::shared_ptr<void> slot) const {
  return c_->spawn(std::move(task), std::move(slot), nullptr, worker_);
}

const std::string& RuntimeHandle::name() const { return c_->name; }

asio::any_io_executor RuntimeHandle::executor() const {
  std::lock_guard l(c_->mu);
  if (c_->workers.empty()) return {};
  if (worker_ < c_->workers.size()) return c_->workers[worker_]->io.get_executor();
  if (detail::tl_core == c_.get()) return detail::tl_worker->io.get_executor();
  return c_->place().io.get_executor();
}

RuntimeHandle RuntimeHandle::pinned() const {
  if (is_pinned()) return *this;
  RuntimeHandle h(c_);
  std::lock_guard l(c_->mu);
  if (c_->workers.empty()) return h;  // stopped: nothing spawns any more
  h.worker_ = detail::tl_core == c_.get() ? detail::tl_worker->index : c_->place().index;
  return h;
}

std::optional<RuntimeHandle> RuntimeHandle::current() {
  if (detail::tl_core) return RuntimeHandle(detail::tl_core->shared_from_this());
  if (auto core = detail::tl_blocking_core.lock()) return RuntimeHandle(std::move(core));
  return std::nullopt;
}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::make(const RuntimeOptions& o, std::size_t n) {
  auto core = std::make_shared<detail::RuntimeCore>();
  if (auto r = core->start(o, n); !r) return std::unexpected(r.error());
  return std::unique_ptr<Runtime>(new Runtime(std::move(core)));
}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::multi_thread(RuntimeOptions options) {
  std::size_t n = options.worker_threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  return make(options, n);
}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::single_thread(RuntimeOptions options) {
  return make(options, 1);
}

Runtime::~Runtime() { c_->shutdown(); }

void Runtime::shutdown() { c_->shutdown(); }

std::size_t Runtime::worker_count() const { return c_->names.size(); }

std::vector<std::string> Runtime::thread_names() const { return c_->names; }

std::size_t Runtime::blocking_threads() const { return c_->pool->threads(); }

std::size_t Runtime::live_tasks() const {
  std::lock_guard l(c_->mu);
  return c_->tasks.size();
}

namespace {
asio::awaitable<void> run_and_signal(asio::awaitable<void> task, std::promise<void> done) {
  try {
    co_await std::move(task);
    done.set_value();
  } catch (...) {
    done.set_exception(std::current_exception());
  }
}
}  // namespace

void Runtime::block_on_void(asio::awaitable<void> task) {
  std::promise<void> done;
  auto result = done.get_future();
  spawn(run_and_signal(std::move(task), std::move(done)));
  result.get();
}

const std::string& current_thread_name() { return detail::tl_thread_name; }

}  // namespace base::async
