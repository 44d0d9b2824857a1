// The idle timer and the reply-task set of the document store thread's loop.
#include "pemu_docs/actor/loop_arms.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <system_error>

namespace pemu::docs::actor::detail {

// Supplies two wait sources for a select loop: a one-shot timer that sets a flag, and a task set
// that queues one outcome per ended task. In both, watch registers a hook and reports whether
// something is already ready, the event notifies the hook, and poll reads the result. The timer's
// state is locked and shared with its callback, so it can outlive the timer; the task set is
// unlocked and must stay on one thread.
IdleTimer::IdleTimer(base::async::Clock& clock, base::async::Duration after)
    : clock_(clock), st_(std::make_shared<State>()) {
  id_ = clock.call_at(clock.now() + after, [st = st_] {
    std::lock_guard l(st->mu);
    st->fired = true;
    if (st->hook) st->hook->notify();
  });
}

IdleTimer::~IdleTimer() { clock_.cancel_call(id_); }

std::optional<std::monostate> IdleTimer::Arm::poll() {
  std::lock_guard l(st->mu);
  if (st->fired) return std::monostate{};
  return std::nullopt;
}

// Setting the hook and reading the flag under one lock leaves no gap: a timer that fired earlier
// returns true here, and one that fires later finds the hook.
bool IdleTimer::Arm::watch(Hook* h) {
  std::lock_guard l(st->mu);
  st->hook = h;
  return st->fired;
}

void IdleTimer::Arm::unwatch(Hook*) {
  std::lock_guard l(st->mu);
  st->hook = nullptr;
}

void ReplyTasks::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  const uint64_t id = next_id_++;
  auto signal = std::make_shared<asio::cancellation_signal>();
  // Stored before the task is launched, so the completion handler finds its entry however early it
  // runs.
  running_.emplace(id, signal);
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [this, id, ex](std::exception_ptr error) {
                   // The signal is released after this handler has returned.
                   auto node = running_.extract(id);
                   if (!node.empty()) asio::post(ex, [signal = std::move(node.mapped())] {});
                   finished(id, error);
                 }));
}

void ReplyTasks::finished(uint64_t, std::exception_ptr error) {
  Finished f;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      // A cancelled task ends with operation_aborted, which keeps the default outcome, panicked
      // false. This clause must precede std::exception, the base class of system_error.
      if (e.code() != asio::error::operation_aborted) f = Finished{true, e.what()};
    } catch (const std::exception& e) {
      f = Finished{true, e.what()};
    } catch (...) {
      f = Finished{true, "unknown exception"};
    }
  }
  finished_.push_back(std::move(f));
  if (hook_) hook_->notify();
}

void ReplyTasks::abort_all() {
  // Emitting may finish a task at once (which erases it): emit on a copy.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  for (auto& [id, s] : running_) signals.push_back(s);
  for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
}

std::optional<ReplyTasks::Finished> ReplyTasks::Arm::poll() {
  if (set->finished_.empty()) return std::nullopt;
  Finished f = std::move(set->finished_.front());
  set->finished_.pop_front();
  return f;
}

bool ReplyTasks::Arm::watch(Hook* h) {
  set->hook_ = h;
  return !set->finished_.empty();
}

void ReplyTasks::Arm::unwatch(Hook*) { set->hook_ = nullptr; }

}  // namespace pemu::docs::actor::detail
