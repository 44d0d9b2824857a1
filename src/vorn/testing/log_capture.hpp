// A test sink on one logger target: records what the target logs while the capture lives.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace vorn::testing {

// requires: no other thread logs to the target while the capture is attached or detached.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Records at exactly `level` whose text contains `needle`.
  size_t count(spdlog::level::level_enum level, std::string_view needle = {}) const;
  size_t total() const;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace vorn::testing
