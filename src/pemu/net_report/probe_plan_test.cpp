// The probe plan: three HTTPS probes per relay in URL order, nothing for the address-discovery kinds, and its
// display form.
#include "pemu/net_report/probe_plan.hpp"

#include <gtest/gtest.h>

namespace pemu::net_report {
namespace {

// `url` must be valid, as the parse result is dereferenced unchecked. The QUIC settings and the
// token stay empty, so the URL alone decides the order.
relay::RelayConfig plan_relay(const char* url) { return relay::RelayConfig{*pemu_base::RelayUrl::parse(url), {}, {}}; }

// Either condition is enough: no relays with HTTPS requested, or a relay without HTTPS among the
// kinds.
TEST(ProbePlan, AnEmptyMapOrNoHttpsGivesTheEmptyPlan) {
  const ProbePlan empty = ProbePlan::initial(relay::RelayMap::empty(), {Probe::Https, Probe::QadIpv4});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.display(), "ProbePlan {\n}\n");
  const relay::RelayMap map({plan_relay("https://a.test/")});
  EXPECT_TRUE(ProbePlan::initial(map, {Probe::QadIpv4, Probe::QadIpv6}).empty());
}

// The two maps own separate configuration objects in opposite orders, so equal plans show that
// sets are compared by contents and not by pointer.
TEST(ProbePlan, ThreeSetsInUrlOrderWhateverTheMapOrder) {
  const ProbeKinds all = {Probe::Https, Probe::QadIpv4, Probe::QadIpv6};
  const relay::RelayMap forward({plan_relay("https://a.test/"), plan_relay("https://b.test/"),
                                 plan_relay("https://c.test/")});
  const relay::RelayMap backward({plan_relay("https://c.test/"), plan_relay("https://b.test/"),
                                  plan_relay("https://a.test/")});
  const ProbePlan plan = ProbePlan::initial(forward, all);
  EXPECT_EQ(plan, ProbePlan::initial(backward, all));
  ASSERT_EQ(plan.size(), 3u);
  const char* urls[] = {"https://a.test/", "https://b.test/", "https://c.test/"};
  std::size_t i = 0;
  // `i` follows the set order, so each set must belong to the next URL and hold that relay's
  // probes at 200, 300 and 400 ms.
  for (const ProbeSet& set : plan) {
    EXPECT_EQ(set.proto, Probe::Https);
    ASSERT_EQ(set.probes.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(set.probes[k].delay, kHttpsProbeDelays[k]);
      EXPECT_EQ(set.probes[k].relay->to_string(), urls[i]);
    }
    ++i;
  }
}

TEST(ProbePlan, OneRelayDisplaysInSevenLines) {
  const relay::RelayMap map({plan_relay("https://a.test/")});
  // Compares the exact text, including indentation and trailing commas; delays are stored in
  // nanoseconds but printed in milliseconds.
  EXPECT_EQ(ProbePlan::initial(map, {Probe::Https}).display(),
            "ProbePlan {\n"
            "    ProbeSet(\"Https\") {\n"
            "        200ms to https://a.test/,\n"
            "        300ms to https://a.test/,\n"
            "        400ms to https://a.test/,\n"
            "    }\n"
            "}\n");
  EXPECT_EQ(to_string(Probe::QadIpv6), "QadIpv6");
}

}  // namespace
}  // namespace pemu::net_report
