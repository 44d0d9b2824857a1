// The steady clock over asio timers, the manual clock, and intervals.
#include "base/async/clock.hpp"

#include "base/async/sync_mutex.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <thread>
#include <vector>

namespace base::async {

namespace {

// One thread for every call_at of the steady clock. It sleeps until the earliest deadline it knows of; a new
// call wakes it only when it is due earlier than that, and a cancelled one never does, so a timeout that does
// not fire costs a lock and a map insert and erase.
class TimerThread {
 public:
  static TimerThread& get() {
    static TimerThread* t = new TimerThread;  // never destroyed: its thread runs for the life of the process
    return *t;
  }

  Clock::TimerId add(TimePoint deadline, std::move_only_function<void()> fire) {
    std::lock_guard l(mu_);
    Clock::TimerId id = next_++;
    calls_.emplace(std::pair{deadline, id}, std::move(fire));
    deadlines_.emplace(id, deadline);
    if (deadline < wake_at_) {
      wake_at_ = deadline;
      cv_.notify_one();
    }
    return id;
  }

  void cancel(Clock::TimerId id) {
    std::move_only_function<void()> dropped;  // destroyed outside the lock
    std::lock_guard l(mu_);
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return;
    auto call = calls_.find(std::pair{it->second, id});
    dropped = std::move(call->second);
    calls_.erase(call);
    deadlines_.erase(it);
  }

 private:
  TimerThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      TimePoint now = std::chrono::steady_clock::now();
      while (!calls_.empty() && calls_.begin()->first.first <= now) {
        auto node = calls_.extract(calls_.begin());
        deadlines_.erase(node.key().second);
        l.unlock();
        node.mapped()();
        node = {};
        l.lock();
      }
      wake_at_ = calls_.empty() ? TimePoint::max() : calls_.begin()->first.first;
      if (wake_at_ == TimePoint::max())
        cv_.wait(l);
      else
        cv_.wait_until(l, wake_at_);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, Clock::TimerId>, std::move_only_function<void()>> calls_;  // guarded by mu_
  std::map<Clock::TimerId, TimePoint> deadlines_;                                          // guarded by mu_
  TimePoint wake_at_ = TimePoint::max();  // guarded by mu_: when the thread wakes next on its own
  Clock::TimerId next_ = 1;               // guarded by mu_
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  TimerId call_at(TimePoint deadline, std::move_only_function<void()> fire) override {
    return TimerThread::get().add(deadline, std::move(fire));
  }
  void cancel_call(TimerId id) override { TimerThread::get().cancel(id); }
  asio::awaitable<void> sleep_until(TimePoint deadline) override {
    detail::check_no_sync_lock();
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

TimePoint ManualClock::now() const {
  std::lock_guard l(mu_);
  return now_;
}

asio::awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (now_ >= deadline) co_return;
      ++sleepers_;
      cv_.notify_all();
    }
    struct Leave {
      ManualClock* c;
      ~Leave() {
        std::lock_guard l(c->mu_);
        --c->sleepers_;
      }
    } leave{this};
    co_await waiters_.park(mu_, [&] { return now_ >= deadline; });
  }
}

Clock::TimerId ManualClock::call_at(TimePoint deadline, std::move_only_function<void()> fire) {
  std::unique_lock l(mu_);
  TimerId id = next_call_++;
  if (deadline <= now_) {
    l.unlock();
    fire();
    return id;
  }
  calls_.emplace(std::pair{deadline, id}, std::move(fire));
  call_deadlines_.emplace(id, deadline);
  ++sleepers_;
  cv_.notify_all();
  return id;
}

void ManualClock::cancel_call(TimerId id) {
  std::move_only_function<void()> dropped;  // destroyed outside the lock
  std::lock_guard l(mu_);
  auto it = call_deadlines_.find(id);
  if (it == call_deadlines_.end()) return;
  auto call = calls_.find(std::pair{it->second, id});
  dropped = std::move(call->second);
  calls_.erase(call);
  call_deadlines_.erase(it);
  --sleepers_;
}

void ManualClock::advance(Duration d) {
  std::vector<std::move_only_function<void()>> due;
  {
    std::lock_guard l(mu_);
    now_ += d;
    waiters_.wake_all();
    while (!calls_.empty() && calls_.begin()->first.first <= now_) {
      auto node = calls_.extract(calls_.begin());
      call_deadlines_.erase(node.key().second);
      due.push_back(std::move(node.mapped()));
      --sleepers_;
    }
  }
  for (auto& fire : due) fire();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard l(mu_);
  return sleepers_;
}

void ManualClock::wait_for_sleepers(std::size_t n) const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return sleepers_ >= n; });
}

Interval::Interval(Clock& clock, Duration period, MissedTicks missed)
    : clock_(&clock), period_(period), missed_(missed), next_(clock.now()) {}

asio::awaitable<TimePoint> Interval::tick() {
  TimePoint scheduled = next_;
  if (clock_->now() < scheduled) co_await clock_->sleep_until(scheduled);
  TimePoint now = clock_->now();
  switch (missed_) {
    case MissedTicks::Burst:
      next_ = scheduled + period_;
      break;
    case MissedTicks::Skip:
      next_ = scheduled + period_;
      if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
      break;
    case MissedTicks::Delay:
      next_ = (now - scheduled >= period_) ? now + period_ : scheduled + period_;
      break;
  }
  co_return scheduled;
}

void Interval::reset() { next_ = clock_->now() + period_; }

}  // namespace base::async
