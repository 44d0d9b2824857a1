// The async run time: worker and blocking threads over io_contexts, tasks on strands with abort signals.
#include "base/async/runtime.hpp"

#include "base/async/task_entry.hpp"
#include "base/log.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace base::async {

namespace detail {

namespace {
thread_local RuntimeCore* tl_core = nullptr;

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
}  // namespace

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;

  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::io_context> blocking_io;
  std::optional<Work> work;
  std::optional<Work> blocking_work;
  std::vector<std::thread> workers;
  std::vector<std::thread> blocking;
  std::vector<std::string> names;  // set before the threads start; read-only after

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closing = false;  // guarded by mu: no new tasks
  bool stopped = false;  // guarded by mu: threads joined, contexts gone
  std::unordered_set<std::shared_ptr<TaskEntry>> tasks;  // guarded by mu

  bool on_own_worker() const { return tl_core == this; }

  std::shared_ptr<TaskEntry> spawn(asio::awaitable<void> task,
                                   std::move_only_function<void(const std::shared_ptr<TaskEntry>&)> on_finish) {
    auto e = std::make_shared<TaskEntry>();
    e->on_finish = std::move(on_finish);
    {
      std::lock_guard l(mu);
      if (!closing) {
        e->strand.emplace(asio::make_strand(io->get_executor()));
        tasks.insert(e);
      }
    }
    if (!e->strand) {
      { auto unstarted = std::move(task); }
      finish_unstarted(e);
      return e;
    }
    auto strand = *e->strand;
    auto self = shared_from_this();
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(
                       e->signal.slot(), asio::bind_executor(strand, [self, e](std::exception_ptr error) {
                         self->finish(e, error);
                       })));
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
    if (on_own_worker()) {
      // A worker cannot join itself: a thread of our own finishes the job.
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
      while (!cv.wait_for(l, std::chrono::seconds(5), [&] { return tasks.empty(); }))
        logger()->warn("runtime shutdown waits for {} tasks", tasks.size());
    }
    work.reset();
    blocking_work.reset();
    io->stop();
    for (auto& t : workers) t.join();
    blocking_io->stop();
    for (auto& t : blocking) t.join();
    // Destroys whatever handlers are still queued while the run time's objects exist.
    io.reset();
    blocking_io.reset();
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
    io = std::make_unique<asio::io_context>(static_cast<int>(n_workers));
    blocking_io = std::make_unique<asio::io_context>();
    work.emplace(io->get_executor());
    blocking_work.emplace(blocking_io->get_executor());
    for (std::size_t i = 0; i < n_workers; ++i)
      names.push_back(o.thread_name ? o.thread_name() : o.name + "-" + std::to_string(i));
    try {
      for (std::size_t i = 0; i < n_workers; ++i) {
        workers.emplace_back([this, name = names[i]] {
          name_this_thread(name);
          tl_core = this;
          run_loop(io.get());
          tl_core = nullptr;
        });
      }
      std::size_t nb = o.blocking_threads == 0 ? 1 : o.blocking_threads;
      for (std::size_t i = 0; i < nb; ++i) {
        blocking.emplace_back([this, name = o.name + "-blocking-" + std::to_string(i)] {
          name_this_thread(name);
          tl_core = this;
          run_loop(blocking_io.get());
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

void abort_task(const std::shared_ptr<TaskEntry>& e) {
  std::optional<TaskStrand> strand;
  {
    std::lock_guard l(e->mu);
    if (e->finished || e->abort_requested) return;
    e->abort_requested = true;
    strand = e->strand;
  }
  asio::dispatch(*strand, [e] {
    {
      std::lock_guard l(e->mu);
      if (e->finished) return;
    }
    e->signal.emit(asio::cancellation_type::terminal);
  });
}

std::shared_ptr<TaskEntry> spawn_task(const std::shared_ptr<RuntimeCore>& core, asio::awaitable<void> task,
                                      std::move_only_function<void(const std::shared_ptr<TaskEntry>&)> on_finish) {
  return core->spawn(std::move(task), std::move(on_finish));
}

asio::awaitable<void> run_blocking(std::move_only_function<void()> job) {
  RuntimeCore* core = tl_core;
  if (!core || !core->blocking_io) {
    job();
    co_return;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(*core->blocking_io, [job = std::move(job), h = std::move(handler), ex]() mutable {
          job();
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

void JoinHandle::abort() const {
  if (e_) detail::abort_task(e_);
}

bool JoinHandle::is_finished() const {
  if (!e_) return true;
  std::lock_guard l(e_->mu);
  return e_->finished;
}

asio::awaitable<TaskOutcome> JoinHandle::join() const {
  auto e = e_;
  if (!e) co_return TaskOutcome{};
  for (;;) {
    {
      std::lock_guard l(e->mu);
      if (e->finished) co_return e->outcome;
    }
    co_await e->joiners.park(e->mu, [&] { return e->finished; });
  }
}

JoinHandle RuntimeHandle::spawn(asio::awaitable<void> task) const {
  return JoinHandle(c_->spawn(std::move(task), nullptr));
}

asio::any_io_executor RuntimeHandle::executor() const {
  std::lock_guard l(c_->mu);
  if (!c_->io) return {};
  return c_->io->get_executor();
}

std::optional<RuntimeHandle> RuntimeHandle::current() {
  if (!detail::tl_core) return std::nullopt;
  return RuntimeHandle(detail::tl_core->shared_from_this());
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
