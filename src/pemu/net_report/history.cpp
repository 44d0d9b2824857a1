/*
 * Decides whether a run is full and which relay a finished report prefers, using state kept
 * between runs. The order of calls matters: begin_run clears `last` for a full run, so the report
 * added next inherits no mapping variation and meets no hysteresis, while the latency history
 * survives and still weighs in the choice. have_enough_reports stands apart and reads only its
 * arguments.
 */
#include "pemu/net_report/history.hpp"

#include <vector>

namespace pemu::net_report {

bool Reports::begin_run(base::async::TimePoint start, bool force_full) {
  // The comparison is strict: exactly 300 s after the last full start the run is still
  // incremental.
  bool do_full = force_full || next_full || start - last_full > kFullReportInterval;
  // No UDP in either family but a captive portal: the portal may have been answered since; look again in full.
  if (!do_full && last && !last->udp_v4 && !last->udp_v6 && last->captive_portal == true) do_full = true;
  if (do_full) {
    last.reset();
    next_full = false;
    last_full = start;
  }
  return do_full;
}

void Reports::add_report_history_and_set_preferred_relay(Report& r, base::async::TimePoint now) {
  std::optional<pemu_base::RelayUrl> prev_relay;
  if (last) {
    prev_relay = last->preferred_relay;
    if (!r.mapping_varies_by_dest_ipv4) r.mapping_varies_by_dest_ipv4 = last->mapping_varies_by_dest_ipv4;
    if (!r.mapping_varies_by_dest_ipv6) r.mapping_varies_by_dest_ipv6 = last->mapping_varies_by_dest_ipv6;
  }
  RelayLatencies best;
  std::vector<base::async::TimePoint> expired;
  for (const auto& [at, stored] : history) {
    if (now - at > kReportHistoryMaxAge) {
      expired.push_back(at);
    } else {
      best.merge(stored.relay_latency);
    }
  }
  best.merge(r.relay_latency);
  // Expired keys are collected first because erasing inside the range-for would invalidate the
  // iterator it stands on.
  for (const auto& at : expired) history.erase(at);

  Latency best_latency{0};
  Latency old_latency{0};
  for (const auto* m : {&r.relay_latency.https, &r.relay_latency.ipv4, &r.relay_latency.ipv6}) {
    for (const auto& [url, l] : *m) {
      // Takes this report's own latency, not the merged one; the last map holding the relay wins,
      // and 0 is left to mean not measured.
      if (prev_relay && url == *prev_relay) old_latency = l;
      const Latency b = best.get(url).value_or(l);
      // Strict <, so a tie stays with the relay visited first.
      if (!r.preferred_relay || b < best_latency) {
        r.preferred_relay = url;
        best_latency = b;
      }
    }
  }
  // A new relay must be clearly nearer than the previous one, which this report measured.
  if (prev_relay && r.preferred_relay != prev_relay && old_latency != Latency{0}) {
    const Latency threshold = old_latency / 3 * 2;
    if (best_latency > threshold) r.preferred_relay = prev_relay;
  }
  history.insert_or_assign(now, r);
  last = r;
}

bool have_enough_reports(bool have_v4, bool have_v6, bool do_full, std::size_t num_relays, const Report& report) {
  const std::size_t n_https = report.relay_latency.https.size();
  const std::size_t n_v4 = report.relay_latency.ipv4.size();
  const std::size_t n_v6 = report.relay_latency.ipv6.size();
  bool enough = false;
  if (do_full) {
    if (have_v4 && have_v6) {
      enough = (n_v4 >= 2 && n_v6 >= 1) || (n_v4 >= 1 && n_v6 >= 2);
    } else if (have_v4) {
      enough = n_v4 >= 2;
    } else if (have_v6) {
      enough = n_v6 >= 2;
    }
  } else {
    if (have_v4 && have_v6) {
      enough = n_v4 >= 1 && n_v6 >= 1;
    } else if (have_v4) {
      enough = n_v4 >= 1;
    } else if (have_v6) {
      enough = n_v6 >= 1;
    }
  }
  // With no relays this holds at once, since 0 >= 0; without either address family it is the only
  // way to stop early.
  return enough || n_https >= num_relays;
}

}  // namespace pemu::net_report
