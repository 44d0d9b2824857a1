// Captures made and dropped while another thread keeps logging to their targets: each sees what was logged while it
// lived, and nothing breaks when one goes in the middle of a record.
#include "base/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.hpp"

namespace base::testing {
namespace {

TEST(LogCapture, CapturesComeAndGoWhileAnotherThreadLogs) {
  const std::string target = "base::testing::log_capture_concurrent";
  const std::string other = "base::testing::log_capture_concurrent_other";
  auto logger = base::log::logger(target);
  auto quiet = base::log::logger(other);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> logged{0};
  std::thread logging([&] {
    while (!stop.load()) {
      logger->debug("line {}", logged.load());
      quiet->debug("elsewhere");
      logged.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    LogCapture logs({target});
    const auto from = logged.load();
    while (logged.load() < from + 3) std::this_thread::yield();
    const auto records = logs.records();
    ASSERT_FALSE(records.empty()) << "round " << i;
    for (const auto& r : records) {
      EXPECT_EQ(r.target, target);
      EXPECT_EQ(r.level, spdlog::level::debug);
    }
  }
  // Gone: its target's level is back, and a later capture starts empty.
  EXPECT_EQ(logger->level(), base::log::level_for(target));
  LogCapture later({other});
  while (later.records().empty()) std::this_thread::yield();
  stop.store(true);
  logging.join();
  for (const auto& r : later.records()) EXPECT_EQ(r.text, "elsewhere");
}

}  // namespace
}  // namespace base::testing
