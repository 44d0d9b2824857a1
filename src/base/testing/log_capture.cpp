// The multi-target log capture.
#include "base/testing/log_capture.hpp"

#include "base/log.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

namespace base::testing {

struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<LogRecord> records;  // guarded by the base sink's mutex
  std::mutex read_mu;              // guards reads against sink_it_

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard g(read_mu);
    records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                       std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

LogCapture::LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()) {
  for (const auto& t : targets) {
    auto l = base::log::logger(t);
    attached_.push_back({l, l->level()});
    l->sinks().push_back(sink_);
    l->set_level(level);
  }
}

LogCapture::~LogCapture() {
  for (auto& a : attached_) {
    auto& sinks = a.logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    a.logger->set_level(a.old_level);
  }
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard g(sink_->read_mu);
  return sink_->records;
}

std::size_t LogCapture::count(std::string_view needle, std::optional<spdlog::level::level_enum> level) const {
  std::size_t n = 0;
  for (const auto& r : records())
    if (r.text.find(needle) != std::string::npos && (!level || r.level == *level)) ++n;
  return n;
}

long LogCapture::index_of(std::string_view needle) const {
  const auto rs = records();
  for (std::size_t i = 0; i < rs.size(); ++i)
    if (rs[i].text.find(needle) != std::string::npos) return static_cast<long>(i);
  return -1;
}

}  // namespace base::testing
