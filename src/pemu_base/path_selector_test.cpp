// The biased-RTT path selector: its rule on the default table, the 5 ms threshold, saturation and debug forms.
#include "pemu_base/path_selector.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace pemu_base {
namespace {

using namespace std::chrono_literals;

// Runs the selector on small lists of candidates and compares the index it returns, or nothing,
// with the expected one. The path and no_stats helpers build the candidates. One group of tests
// uses the default bias table; others pass their own table to reach the ends of the 128-bit range
// or to give a backup kind a large advantage. The last tests cover the one-shot PathSelection
// holder and the debug text.
constexpr i128 kMax = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
// The magnitude of the minimum, 2^127, does not fit in a signed 128-bit value, so it is reached by
// negating the maximum and taking one more.
constexpr i128 kMin = -kMax - 1;

PathCandidate path(TransportKind kind, std::chrono::nanoseconds rtt, bool current = false) {
  return PathCandidate{kind, PathRtt::from(rtt), current};
}
// An empty RTT makes select skip the candidate, even when it is marked as the current path.
PathCandidate no_stats(TransportKind kind, bool current = false) { return PathCandidate{kind, std::nullopt, current}; }

TEST(BiasedRttPathSelector, DefaultTableDecisions) {
  const auto v4 = TransportKind::ipv4(), v6 = TransportKind::ipv6(), relay = TransportKind::relay();
  struct Case {
    std::string name;
    std::vector<PathCandidate> paths;
    // Index into paths of the candidate to switch to; nullopt stands both for keeping the current
    // path and for having nothing usable.
    std::optional<std::size_t> want;
  };
  // The margin applies only against a measured current path of the same type. With 30 ms and 29 ms
  // and nothing current, 1 ms is enough. With current records at 30 ms and 16 ms, the 12 ms
  // candidate is held against 16, gains 4 ms and loses, though it would win against 30.
  const Case cases[] = {
      {"no paths", {}, std::nullopt},
      {"no statistics", {no_stats(v4), no_stats(relay)}, std::nullopt},
      {"relay alone, nothing selected", {path(relay, 80ms)}, 0},
      {"direct replaces relay at once, even slower", {path(relay, 10ms, true), path(v4, 200ms)}, 1},
      {"relay never replaces a direct path", {path(v4, 200ms, true), path(relay, 1ms)}, std::nullopt},
      {"gain 4.5 ms keeps the current path", {path(v4, 20ms, true), path(v4, 15500us)}, std::nullopt},
      {"gain exactly 5 ms switches", {path(v4, 20ms, true), path(v4, 15ms)}, 1},
      {"gain 5 ms less 1 ns keeps", {path(v4, 20ms, true), path(v4, 15ms + 1ns)}, std::nullopt},
      {"ipv6 at 18 ms biases to 15 ms against ipv4 at 20", {path(v4, 20ms, true), path(v6, 18ms)}, 1},
      {"ipv6 at 21 ms biases to 18 ms: gain 2 ms", {path(v4, 20ms, true), path(v6, 21ms)}, std::nullopt},
      {"ipv6 exactly 3 ms slower ties: first met wins", {path(v6, 23ms), path(v4, 20ms)}, 0},
      {"tie the other way round", {path(v4, 20ms), path(v6, 23ms)}, 0},
      {"current path without statistics: no margin", {no_stats(v4, true), path(v4, 19ms)}, 1},
      {"current path absent: best selected", {path(v4, 30ms), path(v4, 29ms)}, 1},
      {"custom kind is primary with bias 0", {path(relay, 1ms, true), path(TransportKind::custom(7), 50ms)}, 1},
      {"custom competes with ipv4", {path(v4, 20ms, true), path(TransportKind::custom(7), 14ms)}, 1},
      {"current on two connections: its best record counts",
       {path(v4, 30ms, true), path(v4, 16ms, true), path(v4, 12ms)}, std::nullopt},
      {"never the current path itself", {path(v4, 10ms, true)}, std::nullopt},
  };
  const auto sel = BiasedRttPathSelector::make_default();
  for (const Case& c : cases) {
    // Puts the case name into any failure message; EXPECT_EQ lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sel.select(c.paths), c.want);
  }
}

TEST(BiasedRttPathSelector, BiasedRttIsSignedAndSaturating) {
  const TransportKind huge = TransportKind::custom(1), tiny = TransportKind::custom(2);
  // This table replaces the default one, so IPv6 needs its own entry here, while IPv4 is left out
  // to exercise the missing-entry path.
  const BiasedRttPathSelector sel({
      {huge, {TransportType::Primary, kMax}},
      {tiny, {TransportType::Primary, kMin}},
      {TransportKind::ipv6(), {TransportType::Primary, -3'000'000}},
  });
  EXPECT_EQ(sel.biased_rtt(huge, PathRtt::from(1ns)), kMax);
  // The longest PathRtt is about 1.8e28 ns, far inside the 128-bit range, so the bias addition is
  // what has to saturate.
  EXPECT_EQ(sel.biased_rtt(huge, PathRtt{std::numeric_limits<std::uint64_t>::max(), 999'999'999}), kMax);
  EXPECT_EQ(sel.biased_rtt(tiny, PathRtt::from(0ns)), kMin);
  // An exact sum just above the minimum shows that values near the limit are not simply clamped to
  // it.
  EXPECT_EQ(sel.biased_rtt(tiny, PathRtt::from(5ns)), kMin + 5);
  EXPECT_EQ(sel.biased_rtt(TransportKind::ipv6(), PathRtt::from(1ms)), -2'000'000);  // negative is fine
  EXPECT_EQ(sel.biased_rtt(TransportKind::ipv4(), PathRtt{2, 5}), 2'000'000'005);   // no entry: bias 0
  // The threshold addition saturates too: a best at the top of the range cannot wrap below the current one.
  EXPECT_EQ(sel.select(std::vector{path(huge, 2ns, true), path(huge, 1ns)}), std::nullopt);
  // The current path stands at 1 ms - 3 ms = -2 ms and the other close to kMin, so the comparison
  // must work with both sides negative.
  EXPECT_EQ(sel.select(std::vector{path(TransportKind::ipv6(), 1ms, true), path(tiny, 1ms)}), 1u);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  // Negating kMin would overflow, so its text checks that the conversion copes with a magnitude
  // that has no positive counterpart.
  EXPECT_EQ(i128_to_string(kMin), "-170141183460469231731687303715884105728");
  EXPECT_EQ(i128_to_string(kMax), "170141183460469231731687303715884105727");
}

TEST(BiasedRttPathSelector, BackupOrdersAfterPrimaryWhateverTheRtt) {
  const TransportKind fast_backup = TransportKind::custom(9);
  const BiasedRttPathSelector sel({{fast_backup, {TransportType::Backup, -1'000'000'000}}});
  // The backup's biased RTT is 1 ms - 1 s = -999 ms against 900 ms, yet the primary at index 1
  // wins because the type is compared first.
  EXPECT_EQ(sel.select(std::vector{path(fast_backup, 1ms), path(TransportKind::ipv4(), 900ms)}), 1u);
}

TEST(PathSelection, KeepsTheFirstPathItIsGiven) {
  PathSelection<std::string> sel;
  EXPECT_TRUE(sel.empty());
  // Returns a view into the argument, which is valid here because set calls it while the path is
  // still alive, and only when it refuses one.
  auto text = [](const std::string& p) { return std::string_view(p); };
  EXPECT_TRUE(sel.set("udp 192.0.2.1:443", text));
  EXPECT_FALSE(sel.set("relay https://r.example/", text));  // refused and logged
  EXPECT_EQ(sel.path(), "udp 192.0.2.1:443");
}

TEST(BiasedRttPathSelector, DebugForms) {
  EXPECT_EQ(TransportKind::custom(42).debug_string(), "Custom(42)");
  EXPECT_EQ(TransportKind::relay().debug_string(), "Relay");
  // The extra parentheses keep the commas of the braced initialiser from being read as macro
  // argument separators.
  EXPECT_EQ((TransportBias{TransportType::Primary, -3'000'000}).debug_string(),
            "TransportBias { transport_type: Primary, rtt_bias: -3000000 }");
  // The table is an unordered map, so entries are looked for one by one instead of comparing the
  // whole text, whose order is not fixed.
  const std::string s = BiasedRttPathSelector::make_default().debug_string();
  EXPECT_TRUE(s.starts_with("BiasedRttPathSelector { biases: {"));
  EXPECT_NE(s.find("IpV6: TransportBias { transport_type: Primary, rtt_bias: -3000000 }"), std::string::npos);
  EXPECT_NE(s.find("Relay: TransportBias { transport_type: Backup, rtt_bias: 0 }"), std::string::npos);
}

}  // namespace
}  // namespace pemu_base
