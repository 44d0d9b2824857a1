// A test capture of one logger target: records what the target logs while the capture lives.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <string_view>

#include "base/testing/log_capture.hpp"

namespace vorn::testing {

// May be made and dropped while other threads log to the target (see base::testing::LogCapture).
class LogCapture {
 public:
  explicit LogCapture(std::string_view target);

  // Records at exactly `level` whose text contains `needle`.
  size_t count(spdlog::level::level_enum level, std::string_view needle = {}) const;
  size_t total() const;

 private:
  base::testing::LogCapture capture_;
};

}  // namespace vorn::testing
