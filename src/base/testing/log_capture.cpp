// The multi-target log capture.
#include "base/testing/log_capture.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <mutex>

namespace base::testing {

// Listens to every logger made through base::log and keeps the records of the capture's targets.
struct LogCapture::Sink final : base::log::Listener {
  // Filled before the sink is registered and not changed afterwards, so record() reads it without
  // the lock.
  std::vector<std::string> targets;
  std::mutex read_mu;
  std::vector<LogRecord> records;  // guarded by read_mu

  void record(const spdlog::details::log_msg& msg) override {
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    // The whole name must match: a target "net" does not take in a logger "net.io".
    if (std::find(targets.begin(), targets.end(), name) == targets.end()) return;
    std::lock_guard g(read_mu);
    // Name and payload are only views during the call, so both are copied into strings.
    records.push_back({std::string(name), msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
};

LogCapture::LogCapture(std::vector<std::string> targets, spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()) {
  sink_->targets = targets;
  for (const auto& t : targets) {
    auto l = base::log::logger(t);
    // The old level is saved before it is overwritten, for the destructor to put back.
    attached_.push_back({l, l->level()});
    l->set_level(level);
  }
  // Comes last, once the targets the sink filters by are in place.
  base::log::add_listener(sink_);
}

LogCapture::~LogCapture() {
  base::log::remove_listener(sink_.get());
  for (auto& a : attached_) a.logger->set_level(a.old_level);
}

// Returns a copy made under the lock, so callers can walk it while other threads keep logging.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard g(sink_->read_mu);
  return sink_->records;
}

std::size_t LogCapture::count(std::string_view needle, std::optional<spdlog::level::level_enum> level) const {
  std::size_t n = 0;
  // Works on one snapshot; without a level, records of every level count.
  for (const auto& r : records())
    if (r.text.find(needle) != std::string::npos && (!level || r.level == *level)) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard g(sink_->read_mu);
  sink_->records.clear();
}

// Gives the position of the first match in the records kept since the last clear(), or -1.
long LogCapture::index_of(std::string_view needle) const {
  const auto rs = records();
  for (std::size_t i = 0; i < rs.size(); ++i)
    if (rs[i].text.find(needle) != std::string::npos) return static_cast<long>(i);
  return -1;
}

}  // namespace base::testing
