// Full and incremental runs, the 300 s history, the preferred relay with hysteresis, and the early-stop rule.
#include "pemu/net_report/history.hpp"

#include <gtest/gtest.h>

namespace pemu::net_report {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const base::async::TimePoint t0 = base::async::TimePoint(seconds(1000));

// `s` must be a valid URL, because the parse result is dereferenced without a check.
pemu_base::RelayUrl h_url(const char* s) { return *pemu_base::RelayUrl::parse(s); }
Report with_https(std::initializer_list<std::pair<const char*, int>> ms) {
  Report r;
  for (auto [u, l] : ms) r.relay_latency.https[h_url(u)] = milliseconds(l);
  return r;
}

// Pins the edge of the full interval: 299 s and exactly 300 s stay incremental, one nanosecond
// more turns the run full. A forced run is full even one second after the previous one.
TEST(ReportHistory, FullRunsAtFirstOnDemandAndAfterThreeHundredSeconds) {
  struct Case {
    nanoseconds since_full;
    bool full;
  };
  const std::vector<Case> cases = {
      {seconds(299), false}, {seconds(300), false}, {seconds(300) + nanoseconds(1), true}, {seconds(301), true}};
  for (const Case& c : cases) {
    Reports reports(t0);
    EXPECT_TRUE(reports.begin_run(t0, false));  // the first run is full
    // A report has to be stored between the two runs so that `last` holds a value; its absence
    // afterwards then proves that a full run cleared it.
    Report r = with_https({{"https://a.test/", 10}});
    reports.add_report_history_and_set_preferred_relay(r, t0);
    EXPECT_EQ(reports.begin_run(t0 + c.since_full, false), c.full) << c.since_full.count();
    EXPECT_EQ(reports.last.has_value(), !c.full);
  }
  Reports reports(t0);
  reports.begin_run(t0, false);
  EXPECT_TRUE(reports.begin_run(t0 + seconds(1), true));
}

TEST(ReportHistory, NoUdpButACaptivePortalMakesTheNextRunFull) {
  Reports reports(t0);
  reports.begin_run(t0, false);
  // The UDP flags are left at their defaults, which the rule in begin_run must read as no UDP. One
  // second after a full run neither the interval nor next_full can explain a full result, so the
  // portal does.
  Report r;
  r.captive_portal = true;
  reports.add_report_history_and_set_preferred_relay(r, t0);
  EXPECT_TRUE(reports.begin_run(t0 + seconds(1), false));
}

// The previous relay a measures 90 ms, so the threshold is 90 / 3 * 2 = 60 ms. At 61 ms b is above
// it and a is kept; at exactly 60 ms b is not above it and takes over.
TEST(ReportHistory, HysteresisKeepsThePreviousRelayUnlessANewOneIsTwoThirdsAsFar) {
  struct Case {
    int candidate_ms;
    const char* preferred;
  };
  for (const Case& c : {Case{61, "https://a.test/"}, Case{60, "https://b.test/"}}) {
    Reports reports(t0);
    reports.begin_run(t0, false);
    Report first = with_https({{"https://a.test/", 90}});
    reports.add_report_history_and_set_preferred_relay(first, t0);
    EXPECT_EQ(first.preferred_relay, h_url("https://a.test/"));
    // A later run long enough after for the first report to have left the history.
    const auto later = t0 + seconds(301);
    // The first report has expired from the history but is still `last`, so a remains the previous
    // relay. It is measured again here because hysteresis applies only when this report holds a
    // latency for it.
    Report r = with_https({{"https://a.test/", 90}, {"https://b.test/", c.candidate_ms}});
    reports.add_report_history_and_set_preferred_relay(r, later);
    EXPECT_EQ(r.preferred_relay, h_url(c.preferred)) << c.candidate_ms;
  }
}

// The old relay had 10 ms and the new one has 89 ms, yet b wins: a is missing from the second
// report, so old_latency stays 0 and the hysteresis step is skipped.
TEST(ReportHistory, AnAbsentPreviousRelayIsReplacedOutright) {
  Reports reports(t0);
  Report first = with_https({{"https://a.test/", 10}});
  reports.add_report_history_and_set_preferred_relay(first, t0);
  Report r = with_https({{"https://b.test/", 89}});
  reports.add_report_history_and_set_preferred_relay(r, t0 + seconds(301));
  EXPECT_EQ(r.preferred_relay, h_url("https://b.test/"));
  // Candidates come only from the maps of the report being added. An empty report therefore ends
  // without a preferred relay, although b is in the history from one second earlier and was the
  // previous choice.
  Report none;
  reports.add_report_history_and_set_preferred_relay(none, t0 + seconds(302));
  EXPECT_FALSE(none.preferred_relay);
}

// All three relays have 20 ms. The HTTPS map is walked in URL order, so a comes before b whatever
// the insertion order, and 0.test loses although its name sorts first, because the IPv4 map is
// walked later.
TEST(ReportHistory, TiesGoToTheRelayVisitedFirst) {
  Reports reports(t0);
  Report r = with_https({{"https://b.test/", 20}, {"https://a.test/", 20}});
  r.relay_latency.ipv4[h_url("https://0.test/")] = milliseconds(20);  // visited after every HTTPS entry
  reports.add_report_history_and_set_preferred_relay(r, t0);
  EXPECT_EQ(r.preferred_relay, h_url("https://a.test/"));
}

TEST(ReportHistory, EntriesCountUntilThreeHundredSecondsOld) {
  struct Case {
    nanoseconds age;
    bool kept;
  };
  for (const Case& c : {Case{seconds(300), true}, Case{seconds(300) + nanoseconds(1), false}}) {
    Reports reports(t0);
    Report old = with_https({{"https://b.test/", 5}});
    reports.add_report_history_and_set_preferred_relay(old, t0);
    // Without this reset b would be the previous relay, and in the expired case a's 30 ms would
    // exceed b's threshold of about 26.7 ms, so hysteresis would keep b and hide the expiry.
    reports.last.reset();  // no previous relay: only the history decides
    Report r = with_https({{"https://a.test/", 30}, {"https://b.test/", 40}});
    reports.add_report_history_and_set_preferred_relay(r, t0 + c.age);
    // The stored 5 ms of b counts while it is kept.
    EXPECT_EQ(r.preferred_relay, h_url(c.kept ? "https://b.test/" : "https://a.test/"));
    EXPECT_EQ(reports.history.contains(t0), c.kept);
    // The new report is stored too, hence two entries while the old one is kept and one after it
    // is dropped.
    EXPECT_EQ(reports.history.size(), c.kept ? 2u : 1u);
  }
}

// Each family is filled in on its own and only when the new report has no value: IPv4 takes the
// earlier true, while IPv6 keeps its own true over the earlier false. The last check shows that
// the stored copy is the completed report.
TEST(ReportHistory, UnknownMappingVariationIsInherited) {
  Reports reports(t0);
  Report first;
  first.mapping_varies_by_dest_ipv4 = true;
  first.mapping_varies_by_dest_ipv6 = false;
  reports.add_report_history_and_set_preferred_relay(first, t0);
  Report r;
  r.mapping_varies_by_dest_ipv6 = true;
  reports.add_report_history_and_set_preferred_relay(r, t0 + seconds(1));
  EXPECT_EQ(r.mapping_varies_by_dest_ipv4, true);   // inherited
  EXPECT_EQ(r.mapping_varies_by_dest_ipv6, true);   // its own
  EXPECT_EQ(reports.last, r);
}

TEST(EarlyStop, RowsByRunAndFamiliesThenTheHttpsFallback) {
  // Each count may be at most 3, the length of `urls`.
  auto report = [](int n_v4, int n_v6, int n_https) {
    Report r;
    const char* urls[] = {"https://a.test/", "https://b.test/", "https://c.test/"};
    for (int i = 0; i < n_v4; ++i) r.relay_latency.ipv4[h_url(urls[i])] = milliseconds(1);
    for (int i = 0; i < n_v6; ++i) r.relay_latency.ipv6[h_url(urls[i])] = milliseconds(1);
    for (int i = 0; i < n_https; ++i) r.relay_latency.https[h_url(urls[i])] = milliseconds(1);
    return r;
  };
  struct Case {
    bool full, v4, v6;
    int n_v4, n_v6;
    bool enough;
  };
  // Columns are full, v4, v6, the IPv4 and IPv6 result counts, and the expected answer. A full run
  // on both families needs 2 + 1 in either split, so 1 + 1 is not enough. In the last row three
  // results per family count for nothing because neither family is available.
  const std::vector<Case> cases = {
      {true, true, true, 2, 1, true},   {true, true, true, 1, 2, true},   {true, true, true, 1, 1, false},
      {true, true, false, 2, 0, true},  {true, true, false, 1, 0, false}, {true, false, true, 0, 2, true},
      {true, false, true, 0, 1, false}, {false, true, true, 1, 1, true},  {false, true, true, 1, 0, false},
      {false, true, false, 1, 0, true}, {false, true, false, 0, 0, false}, {false, false, true, 0, 1, true},
      {false, false, true, 0, 0, false}, {true, false, false, 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.full << c.v4 << c.v6 << " " << c.n_v4 << "/" << c.n_v6);
    // Three relays and no HTTPS results keep the fallback out of the way, so each row is decided
    // by the family counts alone.
    EXPECT_EQ(have_enough_reports(c.v4, c.v6, c.full, 3, report(c.n_v4, c.n_v6, 0)), c.enough);
  }
  // Every relay with an HTTPS latency is enough whatever the row says; an empty map is enough at once.
  EXPECT_TRUE(have_enough_reports(true, true, true, 3, report(0, 0, 3)));
  EXPECT_FALSE(have_enough_reports(true, true, true, 3, report(0, 0, 2)));
  EXPECT_TRUE(have_enough_reports(false, false, true, 0, Report{}));
}

}  // namespace
}  // namespace pemu::net_report
