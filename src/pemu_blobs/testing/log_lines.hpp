// A test capture of one logger target that keeps the records in order, with their levels.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/testing/log_capture.hpp"

namespace pemu::blobs::testing {

// May be made and dropped while other threads log to the target (see base::testing::LogCapture).
class LogLines {
 public:
  explicit LogLines(std::string_view target);

  // The records so far, oldest first.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records() const;
  // The texts of the records at `level`, oldest first.
  std::vector<std::string> at(spdlog::level::level_enum level) const;
  void clear();

 private:
  base::testing::LogCapture capture_;
};

}  // namespace pemu::blobs::testing
