// Typed task handles: a task's id, its value or how it failed, abort, and a handle that aborts on drop.
#pragma once

#include "base/error.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base::async {

// Unique among the tasks of the process; never 0.
using TaskId = std::uint64_t;

// How a task ended, for the untyped task groups (TaskSet, TaskTracker).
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

// Why a task gave no value.
enum class JoinErrorKind {
  Cancelled,  // aborted before it finished
  Failed,     // ended by an exception; the error's message is the exception's text
};
std::string_view describe(JoinErrorKind kind);

struct JoinError : base::Error<JoinErrorKind> {
  using Error::Error;
  using enum JoinErrorKind;
  bool cancelled() const { return kind() == JoinErrorKind::Cancelled; }
  bool failed() const { return kind() == JoinErrorKind::Failed; }
};

// A task's value or why there is none.
template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

struct TaskEntry;
struct RuntimeCore;

// Where a typed task leaves its value; written on the task's strand before the task is marked finished, read
// by whoever saw it finished (the entry's mutex orders the two).
template <class T>
struct ResultSlot {
  std::optional<T> value;
};

// Untyped operations on a task's entry (task.cpp).
TaskId task_id(const TaskEntry& e);
void abort_task(const std::shared_ptr<TaskEntry>& e);
bool task_finished(const TaskEntry& e);
TaskOutcome task_outcome(TaskEntry& e);  // requires: the task has finished
const std::shared_ptr<void>& task_slot(const TaskEntry& e);
asio::awaitable<void> wait_task(std::shared_ptr<TaskEntry> e);

// Turns a finished task's outcome and slot into its result; the value is moved out of the slot.
template <class T>
JoinResult<T> take_result(TaskEntry& e) {
  TaskOutcome o = task_outcome(e);
  if (o.kind == TaskOutcomeKind::Cancelled) return std::unexpected(JoinError(JoinErrorKind::Cancelled));
  if (o.kind == TaskOutcomeKind::Panicked) return std::unexpected(JoinError(JoinErrorKind::Failed, std::move(o.text)));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    auto slot = std::static_pointer_cast<ResultSlot<T>>(task_slot(e));
    if (!slot || !slot->value) return std::unexpected(JoinError(JoinErrorKind::Failed, "task result already taken"));
    JoinResult<T> r(std::move(*slot->value));
    slot->value.reset();
    return r;
  }
}

// The coroutine a typed task runs as: the task itself, then its value stored in the slot.
template <class T>
asio::awaitable<void> fill_slot(std::shared_ptr<ResultSlot<T>> slot, asio::awaitable<T> task) {
  slot->value.emplace(co_await std::move(task));
}

}  // namespace detail

template <class T>
class AbortOnDropHandle;

// A started task. Move-only; dropping the handle detaches the task (it keeps running). T is what the task's
// coroutine returns (void for none).
template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  TaskId id() const { return e_ ? detail::task_id(*e_) : 0; }
  // Asks the task to stop: its current and later waits on the kit's primitives fail with operation_aborted,
  // which unwinds it. A task that has finished is not affected.
  void abort() const {
    if (e_) detail::abort_task(e_);
  }
  bool is_finished() const { return !e_ || detail::task_finished(*e_); }
  // Waits for the task's end and gives its value (moved out: a second join of a completed typed task fails
  // with "task result already taken"), Cancelled, or Failed with the exception's text. Cancelling the join
  // leaves the task running.
  asio::awaitable<JoinResult<T>> join() {
    auto e = e_;
    if (!e) co_return std::unexpected(JoinError(JoinErrorKind::Cancelled));
    co_await detail::wait_task(e);
    co_return detail::take_result<T>(*e);
  }
  // This handle, now aborting the task when dropped.
  AbortOnDropHandle<T> abort_on_drop() && { return AbortOnDropHandle<T>(std::move(*this)); }

  explicit operator bool() const { return e_ != nullptr; }

 private:
  friend class RuntimeHandle;
  template <class U>
  friend class JoinSet;
  friend class TaskSet;
  friend class TaskTracker;
  explicit JoinHandle(std::shared_ptr<detail::TaskEntry> e) : e_(std::move(e)) {}
  std::shared_ptr<detail::TaskEntry> e_;
};

// Owns a task: dropping (or reassigning) the handle aborts the task. For a task whose life is bound to an
// owner's field, such as an actor's loop held by its handle.
template <class T = void>
class AbortOnDropHandle {
 public:
  AbortOnDropHandle() = default;
  explicit AbortOnDropHandle(JoinHandle<T> h) : h_(std::move(h)) {}
  AbortOnDropHandle(AbortOnDropHandle&&) noexcept = default;
  AbortOnDropHandle& operator=(AbortOnDropHandle&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
    }
    return *this;
  }
  ~AbortOnDropHandle() { h_.abort(); }

  TaskId id() const { return h_.id(); }
  void abort() const { h_.abort(); }
  bool is_finished() const { return h_.is_finished(); }
  asio::awaitable<JoinResult<T>> join() { return h_.join(); }
  // Gives the task back as a plain handle: dropping it no longer aborts the task.
  JoinHandle<T> detach() && { return std::move(h_); }
  explicit operator bool() const { return static_cast<bool>(h_); }

 private:
  JoinHandle<T> h_;
};

}  // namespace base::async
