// Racing an operation against a clock's deadline: the operation runs as a child coroutine on the caller's
// executor with a cancellation signal of its own, which the deadline (or the caller's own cancellation) emits.
#include "base/async/timeout.hpp"

#include "base/async/sync_mutex.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace base::async::detail {

namespace {

// Completes normally only when the op produced its outcome; `done` marks that.
asio::awaitable<void> run_op(asio::awaitable<void> op, std::shared_ptr<bool> done) {
  co_await std::move(op);
  *done = true;
}

// Everything below is touched only on the caller's executor (a strand), except `clock` and `timer`, which are
// set before the race starts.
struct Race {
  Clock* clock = nullptr;
  Clock::TimerId timer = 0;
  asio::cancellation_signal op_signal;
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  bool ended = false;       // the op's coroutine has ended
  bool timed_out = false;   // the deadline came while the op ran
  bool cancelled = false;   // the caller itself was cancelled
  std::exception_ptr error;  // how the op's coroutine ended
  std::move_only_function<void()> resume;
};

// What the clock's thread holds: no asio object that could outlive the run time. `ex` is reset when the op
// ends, which is always before its run time can be shut down; only then may the clock drop the alarm.
struct Alarm {
  std::mutex mu;
  std::optional<asio::any_io_executor> ex;  // guarded by mu
  std::weak_ptr<Race> race;
};

struct OuterCancel {
  std::shared_ptr<Race> race;
  void operator()(asio::cancellation_type type) {
    if (race->ended) return;
    race->cancelled = true;
    race->op_signal.emit(type);
  }
};

}  // namespace

asio::awaitable<bool> race_deadline(Clock& clock, TimePoint deadline, asio::awaitable<void> op) {
  check_no_sync_lock();
  auto race = std::make_shared<Race>();
  race->clock = &clock;
  auto alarm = std::make_shared<Alarm>();
  alarm->race = race;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        race->resume = [h = std::move(handler)]() mutable { h(); };
        if (slot.is_connected()) slot.template emplace<OuterCancel>(OuterCancel{race});
        // The op starts at once, inline up to its first wait; then the deadline is armed.
        asio::co_spawn(ex, run_op(std::move(op), race->done),
                       asio::bind_cancellation_slot(race->op_signal.slot(), asio::bind_executor(ex, [race, alarm](std::exception_ptr e) {
                                                      race->ended = true;
                                                      {
                                                        std::lock_guard l(alarm->mu);
                                                        alarm->ex.reset();
                                                      }
                                                      race->error = e;
                                                      race->clock->cancel_call(race->timer);
                                                      auto resume = std::move(race->resume);
                                                      resume();
                                                    })));
        if (race->ended) return;
        {
          std::lock_guard l(alarm->mu);
          alarm->ex.emplace(ex);
        }
        race->timer = clock.call_at(deadline, [alarm] {
          std::lock_guard l(alarm->mu);
          if (!alarm->ex) return;
          asio::post(*alarm->ex, [weak = alarm->race] {
            auto race = weak.lock();
            if (!race || race->ended) return;
            race->timed_out = true;
            race->op_signal.emit(asio::cancellation_type::terminal);
          });
        });
      },
      asio::use_awaitable);
  std::exception_ptr error = race->error;
  if (*race->done) co_return false;  // the op finished, even if the deadline passed meanwhile
  if (!error) co_return false;
  if (race->cancelled || !race->timed_out) std::rethrow_exception(error);
  // Ended by the deadline: operation_aborted is the timeout; anything else the op threw is its own failure.
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return true;
}

}  // namespace base::async::detail
