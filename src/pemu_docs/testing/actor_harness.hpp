// A document store thread over an in-memory store for tests and benchmarks: a caller run time, a log capture of
// the thread's events, an optional manual clock, and a wait for the thread's end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "pemu_docs/actor/sync_handle.hpp"

namespace pemu::docs::testing {

// Records every event of a logger, from any thread.
class LogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Record {
    spdlog::level::level_enum level;
    std::string text;
  };
  // Events at `level` whose text contains `needle`.
  size_t count(spdlog::level::level_enum level, std::string_view needle) const;
  // Blocks until at least `n` such events were recorded.
  void wait_for(spdlog::level::level_enum level, std::string_view needle, size_t n = 1) const;
  std::vector<Record> records() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  size_t count_locked(spdlog::level::level_enum level, std::string_view needle) const;
  mutable std::mutex records_mu_;
  mutable std::condition_variable cv_;
  std::vector<Record> records_;  // guarded by records_mu_
};

struct HarnessOptions {
  bool manual_clock = false;
  // An in-memory store when null.
  std::unique_ptr<store::fs::Store> store;
  sync::TimeSource now;
  sync::ContentStatusCallback content_status;
  std::function<void()> before_stream_item;
};

class ActorHarness {
 public:
  explicit ActorHarness(HarnessOptions options = {});
  // Shuts the thread down if a test has not, and waits for its end.
  ~ActorHarness();

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt->block_on(std::move(task));
  }
  actor::SyncHandle& handle() { return *h; }
  // Blocks until the thread has ended.
  void wait_stopped();
  // Idle flushes so far; the wait blocks until at least `n` happened.
  size_t idle_flushes() const;
  void wait_idle_flushes(size_t n) const;

  std::unique_ptr<base::async::Runtime> rt;
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  std::optional<base::async::ManualClock> clock;
  std::optional<actor::SyncHandle> h;

 private:
  std::shared_ptr<std::promise<void>> stopped_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> stopped_future_ = stopped_->get_future().share();
  struct Flushes {
    std::mutex mu;
    std::condition_variable cv;
    size_t n = 0;  // guarded by mu
  };
  std::shared_ptr<Flushes> flushes_ = std::make_shared<Flushes>();
};

}  // namespace pemu::docs::testing
