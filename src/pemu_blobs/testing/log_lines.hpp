// A test sink on one logger target that keeps the records in order, with their levels.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pemu::blobs::testing {

// requires: no other thread logs to the target while the capture is attached or detached.
class LogLines {
 public:
  explicit LogLines(std::string_view target);
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The records so far, oldest first.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records() const;
  // The texts of the records at `level`, oldest first.
  std::vector<std::string> at(spdlog::level::level_enum level) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace pemu::blobs::testing
