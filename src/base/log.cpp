// Logging set-up and target filters.
#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace base::log {
namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::warn;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;  // longest prefix first
};

std::mutex mu;
Filter filter;  // guarded by mu
bool installed = false;

bool parse_level(std::string_view s, spdlog::level::level_enum& out) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (auto [name, level] : kLevels)
    if (s == name) {
      out = level;
      return true;
    }
  return false;
}

Filter parse(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    size_t eq = item.find('=');
    spdlog::level::level_enum level;
    if (eq == std::string_view::npos) {
      if (parse_level(item, level))
        f.fallback = level;
      else if (!item.empty())
        f.targets.emplace_back(std::string(item), spdlog::level::trace);  // a bare target enables everything
    } else if (parse_level(item.substr(eq + 1), level)) {
      f.targets.emplace_back(std::string(item.substr(0, eq)), level);
    }
  }
  std::stable_sort(f.targets.begin(), f.targets.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

spdlog::level::level_enum lookup(const Filter& f, std::string_view target) {
  for (const auto& [prefix, level] : f.targets)
    if (target.starts_with(prefix)) return level;
  return f.fallback;
}

void apply_locked() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(lookup(filter, l->name())); });
}

}  // namespace

void init() {
  std::lock_guard lock(mu);
  if (installed) return;
  installed = true;
  const char* env = std::getenv("SPDLOG_LEVEL");
  filter = parse(env && *env ? std::string_view(env) : kDefaultFilter);
  apply_locked();
}

void set_filter(std::string_view text) {
  std::lock_guard lock(mu);
  installed = true;
  filter = parse(text);
  apply_locked();
}

spdlog::level::level_enum level_for(std::string_view target) {
  std::lock_guard lock(mu);
  return lookup(filter, target);
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(name)) return existing;
  if (!installed) {
    installed = true;
    const char* env = std::getenv("SPDLOG_LEVEL");
    filter = parse(env && *env ? std::string_view(env) : kDefaultFilter);
  }
  auto l = spdlog::stderr_color_mt(name);
  l->set_level(lookup(filter, name));
  return l;
}

}  // namespace base::log
