// Folding probe reports into a report, and latency sets merged and read.
#include "pemu/net_report/report.hpp"

#include <gtest/gtest.h>

namespace pemu::net_report {
namespace {

using std::chrono::milliseconds;

// The parse result is dereferenced unchecked, so callers must pass a literal that parses.
pemu_base::RelayUrl rep_url(const char* s) { return *pemu_base::RelayUrl::parse(s); }
pemu_base::SocketAddr rep_addr(const char* s) { return *pemu_base::SocketAddr::parse(s); }
// The 4 names the kind of probe report, not the family of `addr`: the address goes in as given,
// and one test passes an IPv6 address here on purpose.
ProbeReport v4(const char* relay, const char* addr, int ms = 10) {
  return QadIpv4Report{{rep_url(relay), rep_addr(addr), milliseconds(ms)}};
}
ProbeReport v6(const char* relay, const char* addr, int ms = 10) {
  return QadIpv6Report{{rep_url(relay), rep_addr(addr), milliseconds(ms)}};
}
ProbeReport https(const char* relay, int ms) { return HttpsProbeReport{rep_url(relay), milliseconds(ms)}; }

TEST(ReportUpdate, HttpsLatencyKeepsTheSmallerInEitherOrder) {
  // Both orders are needed: keeping the latest value would pass 40 then 25 but fail 25 then 40,
  // and keeping the first value would do the reverse.
  for (auto [first, second] : {std::pair{40, 25}, std::pair{25, 40}}) {
    Report r;
    r.update(https("https://a.test/", first));
    r.update(https("https://a.test/", second));
    EXPECT_EQ(r.relay_latency.https.at(rep_url("https://a.test/")), milliseconds(25));
    // An HTTPS report carries no address, so neither the UDP flag nor the global address may be
    // touched.
    EXPECT_FALSE(r.udp_v4);
    EXPECT_FALSE(r.global_v4);
  }
}

TEST(ReportUpdate, ObservationsSetTheAddressAndItsVariation) {
  struct Step {
    ProbeReport report;
    std::optional<bool> varies;
  };
  const std::vector<Step> steps = {
      {v4("https://a.test/", "192.0.2.1:40000"), std::nullopt},  // one observation: unknown
      {v4("https://b.test/", "192.0.2.1:40000"), false},
      {v4("https://c.test/", "192.0.2.1:40001"), true},
      {v4("https://d.test/", "192.0.2.1:40000"), true},  // once true, stays true
  };
  // One report is carried through all the steps, so their order matters: b repeats a's address and
  // gives false, c's port 40001 differs and gives true, and d matches a again without undoing
  // that.
  Report r;
  for (const Step& s : steps) {
    r.update(s.report);
    EXPECT_EQ(r.mapping_varies_by_dest_ipv4, s.varies);
    // The first observation is kept, even after c has reported port 40001.
    EXPECT_EQ(r.global_v4, rep_addr("192.0.2.1:40000"));
    EXPECT_TRUE(r.udp_v4);
  }
  EXPECT_EQ(r.relay_latency.ipv4.size(), 4u);
  EXPECT_FALSE(r.udp_v6);
}

TEST(ReportUpdate, TheIpv6FamilyMirrorsIpv4) {
  Report r;
  r.update(v6("https://a.test/", "[2001:db8::1]:7"));
  // Only the IP differs here while the port stays 7; the IPv4 steps vary the port alone, so either
  // part counts as a different address.
  r.update(v6("https://b.test/", "[2001:db8::2]:7"));
  EXPECT_TRUE(r.udp_v6);
  EXPECT_EQ(r.global_v6, rep_addr("[2001:db8::1]:7"));
  EXPECT_EQ(r.mapping_varies_by_dest_ipv6, true);
  EXPECT_FALSE(r.udp_v4);
}

TEST(ReportUpdate, AnAddressOfTheOtherFamilyRecordsOnlyTheLatency) {
  Report r;
  r.update(v4("https://a.test/", "[2001:db8::1]:7", 12));
  r.update(v6("https://a.test/", "192.0.2.1:7", 13));
  // Latency is filed by the kind of probe, not by the address it carried: 12 ms under ipv4
  // although the address was IPv6.
  EXPECT_EQ(r.relay_latency.ipv4.at(rep_url("https://a.test/")), milliseconds(12));
  EXPECT_EQ(r.relay_latency.ipv6.at(rep_url("https://a.test/")), milliseconds(13));
  EXPECT_FALSE(r.udp_v4);
  EXPECT_FALSE(r.udp_v6);
  EXPECT_FALSE(r.global_v4);
  EXPECT_FALSE(r.global_v6);
  EXPECT_FALSE(r.mapping_varies_by_dest_ipv4);
}

TEST(RelayLatencies, GetTakesTheSmallestKindAndMergeKeepsTheSmaller) {
  RelayLatencies l;
  l.https[rep_url("https://a.test/")] = milliseconds(30);
  l.ipv6[rep_url("https://a.test/")] = milliseconds(20);
  EXPECT_EQ(l.get(rep_url("https://a.test/")), milliseconds(20));
  EXPECT_EQ(l.get(rep_url("https://b.test/")), std::nullopt);

  const RelayLatencies before = l;
  l.merge(RelayLatencies{});
  EXPECT_EQ(l, before);
  // The argument is the very object being written, so merging must cope with reading the maps it
  // updates.
  l.merge(l);
  EXPECT_EQ(l, before);

  RelayLatencies other;
  other.https[rep_url("https://a.test/")] = milliseconds(25);
  other.https[rep_url("https://b.test/")] = milliseconds(50);
  other.ipv6[rep_url("https://a.test/")] = milliseconds(21);
  // Kinds are compared separately: https for a goes from 30 to 25, b is new and enters with 50,
  // and ipv6 for a stays 20 against 21.
  l.merge(other);
  EXPECT_EQ(l.https.at(rep_url("https://a.test/")), milliseconds(25));
  EXPECT_EQ(l.https.at(rep_url("https://b.test/")), milliseconds(50));
  EXPECT_EQ(l.ipv6.at(rep_url("https://a.test/")), milliseconds(20));
}

}  // namespace
}  // namespace pemu::net_report
