// The document store thread harness for tests and benchmarks.
#include "pemu_docs/testing/actor_harness.hpp"

#include <gtest/gtest.h>

#include "pemu_docs/actor/action.hpp"
#include "pemu_docs/store/fs/store.hpp"

namespace pemu::docs::testing {

size_t LogSink::count(spdlog::level::level_enum level, std::string_view needle) const {
  std::lock_guard l(records_mu_);
  return count_locked(level, needle);
}

// Counts from the first record on, so it returns at once if n matches were logged before the call.
// There is no timeout: a message that never comes hangs the test.
void LogSink::wait_for(spdlog::level::level_enum level, std::string_view needle, size_t n) const {
  std::unique_lock l(records_mu_);
  cv_.wait(l, [&] { return count_locked(level, needle) >= n; });
}

// Requires records_mu_ held; wait_for's predicate already runs under it. The level must match
// exactly, a record counts once however often it contains needle, and an empty needle matches
// every text.
size_t LogSink::count_locked(spdlog::level::level_enum level, std::string_view needle) const {
  size_t n = 0;
  for (const auto& r : records_)
    if (r.level == level && r.text.find(needle) != std::string::npos) ++n;
  return n;
}

std::vector<LogSink::Record> LogSink::records() const {
  std::lock_guard l(records_mu_);
  return records_;
}

void LogSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::lock_guard l(records_mu_);
  // The payload is a view that is valid only during this call, so the text is copied.
  records_.push_back(Record{msg.level, std::string(msg.payload.data(), msg.payload.size())});
  cv_.notify_all();
}

ActorHarness::ActorHarness(HarnessOptions options) {
  auto made = base::async::Runtime::multi_thread(
      base::async::RuntimeOptions{.name = "caller", .worker_threads = 2, .blocking_threads = 1});
  EXPECT_TRUE(made.has_value());
  rt = std::move(*made);
  if (options.manual_clock) clock.emplace();
  auto log = std::make_shared<spdlog::logger>("pemu_docs::actor", sink);
  // spdlog loggers start at info, which would keep debug and trace records from the sink.
  log->set_level(spdlog::level::trace);
  actor::ActorOptions opts;
  // Points into the harness, so the clock must stay in place until the actor has stopped.
  opts.clock = clock ? &*clock : nullptr;
  opts.log = log;
  opts.now = std::move(options.now);
  opts.before_stream_item = std::move(options.before_stream_item);
  opts.on_idle_flush = [flushes = flushes_] {
    std::lock_guard l(flushes->mu);
    ++flushes->n;
    flushes->cv.notify_all();
  };
  opts.on_stopped = [p = stopped_] { p->set_value(); };
  auto store = options.store ? std::move(options.store) : store::fs::Store::memory();
  auto spawned = actor::SyncHandle::spawn(std::move(store), std::move(options.content_status), "test",
                                          std::move(opts));
  EXPECT_TRUE(spawned.has_value());
  h.emplace(std::move(*spawned));
}

// Waits for on_stopped even if the test already gave up h, since the actor may use the clock until
// then; the runtime goes last.
ActorHarness::~ActorHarness() {
  if (h) {
    (void)run(h->shutdown());
    h.reset();
  }
  wait_stopped();
  rt->shutdown();
}

// wait() leaves the future usable, so a test may call this before the destructor does.
void ActorHarness::wait_stopped() { stopped_future_.wait(); }

size_t ActorHarness::idle_flushes() const {
  std::lock_guard l(flushes_->mu);
  return flushes_->n;
}

// n is a total since construction: to await one more flush, pass an earlier idle_flushes() + 1.
void ActorHarness::wait_idle_flushes(size_t n) const {
  std::unique_lock l(flushes_->mu);
  flushes_->cv.wait(l, [&] { return flushes_->n >= n; });
}

}  // namespace pemu::docs::testing
