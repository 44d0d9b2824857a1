// A test sink on several logger targets: records, in order, what they log while the capture lives.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::testing {

struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// Made and dropped while other threads log to its targets (it listens through base::log, and never changes a
// logger's sinks). requires: the targets' levels are not changed by anyone else while the capture lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records whose text contains `needle` (at `level`, when given).
  std::size_t count(std::string_view needle, std::optional<spdlog::level::level_enum> level = std::nullopt) const;
  // The position of the first record containing `needle`; -1 when none.
  long index_of(std::string_view needle) const;
  // Forgets the records so far.
  void clear();

  struct Sink;

 private:
  struct Attached {
    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum old_level;
  };
  std::shared_ptr<Sink> sink_;
  std::vector<Attached> attached_;
};

}  // namespace base::testing
