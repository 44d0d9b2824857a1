// Structured, levelled logging: one logger per target named after the module path, filtered by SPDLOG_LEVEL.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

// A logging call with arguments formats through fmt's vformat_to, a template that would otherwise be compiled into
// every file that logs (the whole formatting engine, floats included: a fifth of a heavy object's code). The fmt
// library already holds it for char; this declaration makes every caller use that one. g++ only: the library was
// built by g++, and clang names this function differently, so under clang each file keeps its own copy. The
// declaration is fmt 9's signature; another fmt version compiles the template in each file as before.
#if defined(__GNUC__) && !defined(__clang__) && FMT_VERSION >= 90000 && FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

namespace base::log {

inline constexpr std::string_view kDefaultFilter = "warn,dovecask=info";

// Reads the filter from SPDLOG_LEVEL (or the default) and installs it. Idempotent; loggers made before and after
// follow the filter.
void init();
// Replaces the filter ("level" or "level,target=level,..."; the longest target prefix that matches wins).
void set_filter(std::string_view filter);
// The level the current filter gives a target.
spdlog::level::level_enum level_for(std::string_view target);

// The logger of a module path such as "dovecask_core::keys".
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// A listener that every logger made by logger() hands the records its level lets through, besides writing them out.
// Listeners come and go while other threads log: a logger's own sinks never change after it is made. A listener may
// still be handed a record that was on its way while it was being removed.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void record(const spdlog::details::log_msg& msg) = 0;
};
void add_listener(std::shared_ptr<Listener> listener);
void remove_listener(const Listener* listener);

}  // namespace base::log
