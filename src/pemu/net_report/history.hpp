// What the report client keeps from run to run: the last report, when the last full run started, the reports of
// the last 300 s, and the choice of the preferred relay from them with hysteresis. Also the rule that ends a run
// early once it has enough results. Plain values: the caller gives every instant.
#pragma once

#include "base/async/clock.hpp"
#include "pemu/net_report/report.hpp"

#include <cstddef>
#include <map>
#include <optional>

namespace pemu::net_report {

// A run is full when the last full one started longer ago than this.
inline constexpr base::async::Duration kFullReportInterval = std::chrono::seconds(300);
// A stored report older than this no longer counts.
inline constexpr base::async::Duration kReportHistoryMaxAge = std::chrono::seconds(300);

struct Reports {
  explicit Reports(base::async::TimePoint created) : last_full(created) {}

  std::optional<Report> last;
  base::async::TimePoint last_full;
  std::map<base::async::TimePoint, Report> history;
  bool next_full = true;

  // Whether a run starting at `start` is full; a full run forgets `last` and starts a new full interval.
  bool begin_run(base::async::TimePoint start, bool force_full);
  // Completes `report` (inherited mapping variation, preferred relay) from the history at `now`, drops entries
  // older than kReportHistoryMaxAge, and stores it as the newest report.
  void add_report_history_and_set_preferred_relay(Report& report, base::async::TimePoint now);
};

// The early-stop rule of a run.
bool have_enough_reports(bool have_v4, bool have_v6, bool do_full, std::size_t num_relays, const Report& report);

}  // namespace pemu::net_report
