// Logging set-up and target filters.
#include "base/log.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace base::log {
namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::warn;
  // The order matters because lookup takes the first prefix that matches.
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;  // longest prefix first
};

std::mutex mu;
Filter filter;  // guarded by mu
// Guarded by mu too. Once set, neither init() nor logger() reads the environment again, so a
// filter chosen through set_filter stays.
bool installed = false;

// Matches the exact lower-case name; on false, out is left untouched.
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

// Splits the text at commas. "warn,dovecask=info" first sets the fallback to warn, then adds the
// target dovecask at info. A later bare level replaces an earlier one, and empty items are
// skipped.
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
      // An entry whose level is unknown is dropped, so its target falls to a shorter prefix or the
      // fallback.
      f.targets.emplace_back(std::string(item.substr(0, eq)), level);
    }
  }
  // The sort is stable, so of two entries for the same target the one written first wins.
  std::stable_sort(f.targets.begin(), f.targets.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

// Prefixes are compared as plain text, not by module: "pemu" also matches "pemu_docs::store"
// unless a longer entry comes first.
spdlog::level::level_enum lookup(const Filter& f, std::string_view target) {
  for (const auto& [prefix, level] : f.targets)
    if (target.starts_with(prefix)) return level;
  return f.fallback;
}

using Listeners = std::vector<std::shared_ptr<Listener>>;
std::mutex listeners_mu;
std::shared_ptr<const Listeners> listeners;  // guarded by listeners_mu; replaced whole, never changed in place
std::atomic<bool> any_listener{false};       // spares records the lock while nobody listens

std::shared_ptr<const Listeners> current_listeners() {
  // The flag is only a shortcut; the list itself is still read under the lock, and may be null by
  // then.
  if (!any_listener.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(listeners_mu);
  return listeners;
}

// Each logger's last sink: passes records to the listeners of the moment.
class ListenerSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // The snapshot keeps its listeners alive during the calls, and no lock is held meanwhile, so a
    // listener may add or remove listeners from record().
    const auto now = current_listeners();
    if (!now) return;
    for (const auto& l : *now) l->record(msg);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// One sink shared by every logger, created on first use; the listeners behind it can change
// without touching any logger.
const std::shared_ptr<ListenerSink>& listener_sink() {
  static const auto sink = std::make_shared<ListenerSink>();
  return sink;
}

// The caller must hold mu, since the filter is read for each registered logger.
void apply_locked() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(lookup(filter, l->name())); });
}

}  // namespace

void init() {
  std::lock_guard lock(mu);
  if (installed) return;
  installed = true;
  const char* env = std::getenv("SPDLOG_LEVEL");
  // An empty variable counts as unset and gives the default filter.
  filter = parse(env && *env ? std::string_view(env) : kDefaultFilter);
  apply_locked();
}

void set_filter(std::string_view text) {
  std::lock_guard lock(mu);
  // Keeps a later init() or first logger() from overwriting this filter with the environment's.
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
  // Looked up again under mu: another thread may have registered the name since the first lookup,
  // and spdlog throws on a duplicate name.
  if (auto existing = spdlog::get(name)) return existing;
  if (!installed) {
    installed = true;
    const char* env = std::getenv("SPDLOG_LEVEL");
    filter = parse(env && *env ? std::string_view(env) : kDefaultFilter);
  }
  // Both sinks are in place before the registry hands the logger to anyone.
  auto l = std::make_shared<spdlog::logger>(
      name, spdlog::sinks_init_list{std::make_shared<spdlog::sinks::stderr_color_sink_mt>(), listener_sink()});
  spdlog::initialize_logger(l);
  // Must follow initialize_logger, which sets a level from spdlog's own registry.
  l->set_level(lookup(filter, name));
  return l;
}

void add_listener(std::shared_ptr<Listener> listener) {
  std::lock_guard lock(listeners_mu);
  // Changes go into a copy, because a thread in the middle of a record may still be iterating over
  // the old list.
  auto next = std::make_shared<Listeners>(listeners ? *listeners : Listeners{});
  next->push_back(std::move(listener));
  listeners = std::move(next);
  any_listener.store(true, std::memory_order_release);
}

void remove_listener(const Listener* listener) {
  std::lock_guard lock(listeners_mu);
  if (!listeners) return;
  auto next = std::make_shared<Listeners>(*listeners);
  std::erase_if(*next, [&](const auto& l) { return l.get() == listener; });
  // An emptied list becomes null, so that the flag below goes back to false and records skip the
  // lock again.
  listeners = next->empty() ? nullptr : std::shared_ptr<const Listeners>(std::move(next));
  any_listener.store(listeners != nullptr, std::memory_order_release);
}

}  // namespace base::log
