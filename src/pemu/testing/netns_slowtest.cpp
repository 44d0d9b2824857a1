// The namespace rig itself: what it made is gone when it goes, also after a failed step or an exception, and a
// child started inside a namespace sees that namespace's network. Needs root, `ip` and `nft`; skips without them.
#include "pemu/testing/netns.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace pemu::testing::netns {
namespace {

bool ns_exists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(NetnsRig, EverythingGoesWithTheRigAfterAFailedStepOrAnException) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  std::string first, second;
  {
    Rig rig("dcrigf");
    first = rig.add_namespace("a");
    ASSERT_TRUE(ns_exists(first));
    rig.address(first, "nosuchif0", "198.18.9.1/24");
    EXPECT_NE(rig.failed().find("nosuchif0"), std::string::npos) << rig.failed();
    // After a failure nothing more is made.
    second = rig.add_namespace("b");
    EXPECT_FALSE(ns_exists(second));
  }
  EXPECT_FALSE(ns_exists(first));
  try {
    Rig rig("dcrige");
    first = rig.add_namespace("a");
    ASSERT_TRUE(ns_exists(first));
    throw std::runtime_error("test ends early");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(ns_exists(first));
}

TEST(NetnsRig, AChildSeesItsNamespacesNetworkAndRulesLoad) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  Rig rig("dcrigc");
  const std::string a = rig.add_namespace("a");
  const std::string b = rig.add_namespace("b");
  const std::string ia = rig.ifname("a"), ib = rig.ifname("b");
  rig.veth(a, ia, b, ib);
  rig.address(a, ia, "198.18.7.1/24");
  rig.address(b, ib, "198.18.7.2/24");
  rig.address(a, ia, "2001:db8:7::1/64");
  rig.forwarding(a);
  rig.nft(a, "table inet t {\n  chain input { type filter hook input priority 0; meta l4proto udp numgen random mod 10 0 drop; }\n}\n");
  ASSERT_TRUE(rig.failed().empty()) << rig.failed();
  Child child(a, {"ip", "-o", "addr", "show", "dev", ia}, {});
  ASSERT_TRUE(child.started());
  auto line = child.line_after("");
  ASSERT_TRUE(line);
  std::string all = *line;
  while (auto more = child.line_after("")) all += "\n" + *more;
  EXPECT_NE(all.find("198.18.7.1/24"), std::string::npos) << all;
  EXPECT_NE(all.find("2001:db8:7::1/64"), std::string::npos) << all;
  EXPECT_EQ(all.find("198.18.7.2"), std::string::npos) << all;
  EXPECT_EQ(child.finish(), 0);
  // The other end is on the link, and nothing else is reachable: no route leaves the namespaces.
  EXPECT_EQ(run({"ip", "netns", "exec", b, "ip", "route", "get", "198.18.7.1"}), 0);
  EXPECT_NE(run({"ip", "netns", "exec", b, "ip", "route", "get", "192.0.2.1"}), 0);
  EXPECT_NE(run({"ip", "netns", "exec", b, "ip", "-6", "route", "get", "2001:db8:7::1"}), 0);
}

}  // namespace
}  // namespace pemu::testing::netns
