// The ordered log capture of the store's tests.
#include "pemu_blobs/testing/log_lines.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "base/log.hpp"

namespace pemu::blobs::testing {

struct LogLines::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records;  // guarded by the sink's mutex
  std::mutex& mu() { return mutex_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    records.emplace_back(m.level, std::string(m.payload.data(), m.payload.size()));
  }
  void flush_() override {}
};

LogLines::LogLines(std::string_view target)
    : logger_(base::log::logger(target)), sink_(std::make_shared<Sink>()), old_level_(logger_->level()) {
  logger_->sinks().push_back(sink_);
  logger_->set_level(spdlog::level::trace);
}

LogLines::~LogLines() {
  auto& sinks = logger_->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), std::static_pointer_cast<spdlog::sinks::sink>(sink_)), sinks.end());
  logger_->set_level(old_level_);
}

std::vector<std::pair<spdlog::level::level_enum, std::string>> LogLines::records() const {
  std::lock_guard l(sink_->mu());
  return sink_->records;
}

std::vector<std::string> LogLines::at(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (auto& [lv, text] : records())
    if (lv == level) out.push_back(text);
  return out;
}

void LogLines::clear() {
  std::lock_guard l(sink_->mu());
  sink_->records.clear();
}

}  // namespace pemu::blobs::testing
