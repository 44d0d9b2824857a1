// A set of typed tasks whose results are taken in finishing order, each with its task's id.
#pragma once

#include "base/async/runtime.hpp"
#include "base/async/task_group.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace base::async {

// A finished task of a JoinSet: its id (as spawn gave it) and its value, or why there is none.
template <class T>
struct JoinNext {
  TaskId id;
  JoinResult<T> result;
};

// Owns the tasks it started: dropping the set aborts those still running (their results are never taken).
// Tasks run on the set's run time, or on another one named at spawn_on. Meant for one owner (an actor's
// loop); its methods are safe from any thread.
//
//   JoinSet<Bytes> reads(rt);
//   TaskId id = reads.spawn(read_part(0));
//   while (auto done = co_await reads.join_next())
//     if (done->result) use(done->id, *done->result); else log(done->result.error().to_string());
template <class T = void>
class JoinSet {
 public:
  explicit JoinSet(RuntimeHandle rt) : rt_(std::move(rt)), g_(detail::make_group(true)) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& o) noexcept {
    if (this != &o) {
      if (g_) detail::group_abort_all(g_);
      rt_ = std::move(o.rt_);
      g_ = std::move(o.g_);
    }
    return *this;
  }
  ~JoinSet() {
    if (g_) detail::group_abort_all(g_);
  }

  // Starts `task` on the set's run time; its id comes back with its result.
  TaskId spawn(asio::awaitable<T> task) { return spawn_on(rt_, std::move(task)); }
  // Starts `task` on `rt` (for instance a component's own run time) and keeps it in this set.
  TaskId spawn_on(const RuntimeHandle& rt, asio::awaitable<T> task) {
    std::shared_ptr<detail::TaskEntry> e;
    if constexpr (std::is_void_v<T>) {
      e = detail::group_spawn(rt.c_, rt.worker_, g_, std::move(task), nullptr);
    } else {
      auto slot = std::make_shared<detail::ResultSlot<T>>();
      e = detail::group_spawn(rt.c_, rt.worker_, g_, detail::fill_slot(slot, std::move(task)), slot);
    }
    return detail::task_id(*e);
  }

  // The next task to finish, in finishing order; nullopt at once when the set holds no task. Cancelling the
  // wait takes nothing.
  asio::awaitable<std::optional<JoinNext<T>>> join_next() {
    auto e = co_await detail::group_join_next(g_);
    if (!e) co_return std::nullopt;
    co_return to_next(*e);
  }
  // A finished task without waiting.
  std::optional<JoinNext<T>> try_join_next() {
    auto e = detail::group_try_join_next(*g_);
    if (!e) return std::nullopt;
    return to_next(*e);
  }

  // Aborts the running task `id`; false when no task of the set runs under it. Its result (Cancelled, or its
  // value if it finished first) still comes through join_next.
  bool abort(TaskId id) { return detail::group_abort(*g_, id); }
  void abort_all() { detail::group_abort_all(g_); }
  // Aborts every task and waits for all of them, discarding their results.
  asio::awaitable<void> shutdown() { return detail::group_shutdown(g_); }
  // Waits until no task runs; results stay for join_next.
  asio::awaitable<void> wait_idle() { return detail::group_wait_idle(g_); }

  // Tasks started and not yet taken by join_next.
  std::size_t size() const { return detail::group_size(*g_); }
  std::size_t running() const { return detail::group_running(*g_); }
  bool empty() const { return size() == 0; }
  bool contains(TaskId id) const { return detail::group_contains(*g_, id); }

  // For select (select.hpp).
  detail::GroupState& group() const { return *g_; }

 private:
  static JoinNext<T> to_next(detail::TaskEntry& e) { return JoinNext<T>{detail::task_id(e), detail::take_result<T>(e)}; }

  RuntimeHandle rt_;
  std::shared_ptr<detail::GroupState> g_;
};

}  // namespace base::async
