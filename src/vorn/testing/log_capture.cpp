// A test sink on one logger target.
#include "vorn/testing/log_capture.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace vorn::testing {

LogCapture::LogCapture(std::string_view target)
    : logger_(base::log::logger(target)),
      sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)),
      old_level_(logger_->level()) {
  logger_->sinks().push_back(sink_);
  logger_->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger_->set_level(old_level_);
}

size_t LogCapture::count(spdlog::level::level_enum level, std::string_view needle) const {
  size_t n = 0;
  for (const auto& m : sink_->last_raw()) {
    const std::string_view text(m.payload.data(), m.payload.size());
    if (m.level == level && text.find(needle) != std::string_view::npos) ++n;
  }
  return n;
}

size_t LogCapture::total() const { return sink_->last_raw().size(); }

}  // namespace vorn::testing
