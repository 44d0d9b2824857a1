// Tests of the logging filter.
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace base::log {
namespace {

TEST(LogFilter, DefaultFilterGivesProductInfoAndOthersWarn) {
  set_filter(kDefaultFilter);
  // The entry "dovecask" covers this target as a plain text prefix.
  EXPECT_EQ(level_for("dovecask_core::keys"), spdlog::level::info);
  EXPECT_EQ(level_for("dovecask_node::sync"), spdlog::level::info);
  EXPECT_EQ(level_for("vorn::db"), spdlog::level::warn);
  EXPECT_EQ(level_for("pemu_docs::engine::live"), spdlog::level::warn);
}

TEST(LogFilter, LongestMatchingPrefixWins) {
  struct Case {
    const char* target;
    spdlog::level::level_enum level;
  };
  // The bare "vorn" stands for trace, and "error" is the fallback that dovecask_ui receives.
  set_filter("error,pemu=debug,pemu_docs=warn,pemu_docs::engine=trace,vorn");
  const Case cases[] = {
      {"pemu::endpoint", spdlog::level::debug},      {"pemu_docs::store", spdlog::level::warn},
      {"pemu_docs::engine::live", spdlog::level::trace}, {"vorn::db", spdlog::level::trace},
      {"dovecask_ui", spdlog::level::err},
  };
  for (const auto& c : cases) EXPECT_EQ(level_for(c.target), c.level) << c.target;
  // The filter is shared by the whole process, so it is put back for other tests.
  set_filter(kDefaultFilter);
}

TEST(LogFilter, UnknownLevelsAreIgnoredAndLoggersFollowChanges) {
  // "loud" is no level, so the entry is dropped and the fallback warn applies.
  set_filter("warn,dovecask=loud");
  EXPECT_EQ(level_for("dovecask_core"), spdlog::level::warn);
  auto l = logger("dovecask_core::test_target");
  set_filter("dovecask_core=debug");
  // The logger was made before this filter; set_filter pushes the new level to registered loggers.
  EXPECT_EQ(l->level(), spdlog::level::debug);
  set_filter(kDefaultFilter);
  EXPECT_EQ(l->level(), spdlog::level::info);
}

}  // namespace
}  // namespace base::log
