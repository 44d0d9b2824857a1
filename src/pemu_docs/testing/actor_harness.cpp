// The document store thread harness for tests and benchmarks.
#include "pemu_docs/testing/actor_harness.hpp"

#include <gtest/gtest.h>

#include "pemu_docs/actor/action.hpp"
#include "pemu_docs/store/fs/store.hpp"

namespace pemu::docs::testing {

size_t LogSink::count(spdlog::level::level_enum level, std::string_view needle) const {
  std::lock_guard l(records_mu_);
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
  records_.push_back(Record{msg.level, std::string(msg.payload.data(), msg.payload.size())});
}

ActorHarness::ActorHarness(HarnessOptions options) {
  auto made = base::async::Runtime::multi_thread(
      base::async::RuntimeOptions{.name = "caller", .worker_threads = 2, .blocking_threads = 1});
  EXPECT_TRUE(made.has_value());
  rt = std::move(*made);
  if (options.manual_clock) clock.emplace();
  auto log = std::make_shared<spdlog::logger>("pemu_docs::actor", sink);
  log->set_level(spdlog::level::trace);
  actor::ActorOptions opts;
  opts.clock = clock ? &*clock : nullptr;
  opts.log = log;
  opts.now = std::move(options.now);
  opts.before_stream_item = std::move(options.before_stream_item);
  opts.on_idle_flush = [flushes = flushes_] { flushes->fetch_add(1); };
  opts.on_stopped = [p = stopped_] { p->set_value(); };
  auto spawned = actor::SyncHandle::spawn(store::fs::Store::memory(), std::move(options.content_status), "test",
                                          std::move(opts));
  EXPECT_TRUE(spawned.has_value());
  h.emplace(std::move(*spawned));
}

ActorHarness::~ActorHarness() {
  if (h) {
    (void)run(h->shutdown());
    h.reset();
  }
  wait_stopped();
  rt->shutdown();
}

void ActorHarness::wait_stopped() { stopped_future_.wait(); }

size_t ActorHarness::idle_flushes() const { return flushes_->load(); }

}  // namespace pemu::docs::testing
