// The time text of automatic tag names.
#include "pemu_blobs/store/fs/meta/tag_auto.hpp"

#include <cstdio>

namespace pemu::blobs::store::fs::meta {

// Formats a system clock instant as fixed-width UTC text, so that names built from it sort by time
// for four-digit years.
std::string auto_tag_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: one
  // millisecond before the epoch gives 1969-12-31T23:59:59.999Z.
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> tod(ms - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  return buf;
}

}  // namespace pemu::blobs::store::fs::meta
