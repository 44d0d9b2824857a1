// Automatic tag names on a fixed instant with a fake existence test, and a failed lookup that is not "free".
#include "pemu_blobs/store/fs/meta/tag_auto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pemu::blobs::store::fs::meta {
namespace {

using namespace std::chrono;

// Checks the time text and the search for a free name without a database. The instant is fixed,
// with 999 microseconds beyond the millisecond so that rounding up would show. A set of strings
// stands in for the existing tags, and the failure test passes its own lookup instead.
const system_clock::time_point kAt =
    sys_days(year(2026) / 12 / 12) + hours(5) + minutes(59) + seconds(35) + milliseconds(123) + microseconds(999);

std::expected<Tag, std::string> name_with(const std::set<std::string>& taken, system_clock::time_point at = kAt) {
  return auto_tag(at, [&](const Tag& t) -> std::expected<bool, std::string> {
    return taken.contains(std::string(reinterpret_cast<const char*>(t.bytes().data()), t.bytes().size()));
  });
}

TEST(TagAuto, FirstFreeCandidateOfOneInstant) {
  const std::string base = "auto-2026-12-12T05:59:35.123Z";
  struct Case {
    std::set<std::string> taken;
    std::string want;
  };
  // The search stops at the first gap: in the last case "-1" is taken, but the bare name is free
  // and wins.
  const Case cases[] = {
      {{}, base},
      {{base}, base + "-1"},
      {{base, base + "-1"}, base + "-2"},
      {{base + "-1"}, base},
  };
  for (const auto& c : cases) {
    auto t = name_with(c.taken);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, Tag(c.want));
  }
  // "auto-" is 5 characters and the time text 24.
  EXPECT_EQ(base.size(), 29u);
}

TEST(TagAuto, TimeTextDropsTheSubMillisecondPart) {
  EXPECT_EQ(auto_tag_time(kAt), "2026-12-12T05:59:35.123Z");
  // Exactly .123 with nothing to drop, so it must give the same text as the instant 999
  // microseconds later.
  EXPECT_EQ(auto_tag_time(kAt - microseconds(999)), "2026-12-12T05:59:35.123Z");
  EXPECT_EQ(auto_tag_time(sys_days(year(1970) / 1 / 1)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(auto_tag_time(sys_days(year(2200) / 12 / 31) + hours(23) + minutes(59) + seconds(59) + milliseconds(999)),
            "2200-12-31T23:59:59.999Z");
}

TEST(TagAuto, AFailedLookupIsAnErrorNotAFreeName) {
  int calls = 0;
  auto t = auto_tag(kAt, [&](const Tag&) -> std::expected<bool, std::string> {
    ++calls;
    // The first name counts as taken, which forces a second lookup; that one fails and must end
    // the search after two calls.
    if (calls == 1) return true;
    return std::unexpected(std::string("lookup failed"));
  });
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "lookup failed");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pemu::blobs::store::fs::meta
