// Many gossip nodes in the simulator: every broadcast reaches every live member exactly once, through lossy
// links, crashes, departures and late joins; one seed gives one trace.
#include "pemu_gossip/testing/simulator.hpp"

#include <gtest/gtest.h>

#include "pemu_base/testing/keys.hpp"

namespace pemu_gossip::testing {
namespace {

std::string sim_report(const std::vector<std::string>& problems) {
  std::string s;
  for (size_t i = 0; i < problems.size() && i < 10; ++i) s += problems[i] + "\n";
  return s;
}

SimConfig lossy(size_t nodes, uint64_t seed) {
  SimConfig c;
  c.nodes = nodes;
  c.seed = seed;
  c.loss = 0.05;
  return c;
}

TEST(GossipSimulation, FiftyNodesOverLossyLinksDeliverEachBroadcastOnce) {
  for (uint64_t seed : {1, 2}) {
    Simulator sim(lossy(50, seed));
    const Scenario sc;
    sim.run_until(schedule(sim, sc, seed).end);
    EXPECT_TRUE(sim.violations().empty()) << sim_report(sim.violations());
    ASSERT_EQ(sim.broadcasts().size(), 100u);
    const auto problems = sim.check_delivery(std::chrono::seconds(0));
    EXPECT_TRUE(problems.empty()) << "seed " << seed << "\n" << sim_report(problems);
    for (size_t n = 0; n < sim.size(); ++n) {
      EXPECT_FALSE(sim.membership(n)->active_view().empty()) << n;
    }
  }
}

TEST(GossipSimulation, SurvivorsOfCrashesRefillTheirViewsAndMissNothingLater) {
  SimConfig c = lossy(54, 5);
  Simulator sim(c);
  Scenario sc;
  sc.crashes = 5;
  sc.quits = 2;
  sc.late_joiners = 4;
  const auto times = schedule(sim, sc, 5);
  sim.run_until(times.end);
  EXPECT_TRUE(sim.violations().empty()) << sim_report(sim.violations());
  // Nobody gets a broadcast twice. Once the survivors have refilled their views (2 s after the crashes), every
  // broadcast reaches every member exactly once (joined 2 s before it, never left). A broadcast still in flight
  // when all of a node's neighbours crash can miss it: nobody announces it again to the neighbours it finds.
  const auto problems = sim.check_delivery(std::chrono::seconds(2), times.middle + std::chrono::seconds(2));
  EXPECT_TRUE(problems.empty()) << sim_report(problems);
  size_t gone = 0;
  for (size_t n = 0; n < sim.size(); ++n) {
    if (!sim.alive(n)) {
      ++gone;
      continue;
    }
    const auto* m = sim.membership(n);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->active_view().empty()) << n;
    for (const auto& p : m->active_view()) {
      for (size_t d = 0; d < sim.size(); ++d) {
        if (!sim.alive(d)) {
          EXPECT_NE(p, pemu_base::testing::endpoint_id(static_cast<uint32_t>(d + 1))) << n;
        }
      }
    }
  }
  EXPECT_EQ(gone, 7u);
  // The late joiners heard the broadcasts made after they settled.
  size_t late_deliveries = 0;
  for (size_t b = 0; b < sim.broadcasts().size(); ++b) late_deliveries += sim.deliveries(b, 50) + sim.deliveries(b, 53);
  EXPECT_GT(late_deliveries, 0u);
}

TEST(GossipSimulation, BroadcastsOneAtATimeLeaveASpanningTree) {
  // Each broadcast has reached everyone before the next starts: the duplicates of the first ones prune the
  // overlay down to a tree, and the grafts that later broadcasts cause are cut again by the same broadcast's
  // late copies, so the tree stays whole.
  for (uint64_t seed : {1, 2, 3}) {
    Simulator sim(lossy(30, seed));
    Scenario sc;
    sc.initial_nodes = 30;
    sc.broadcasts = 12;
    sc.interval = std::chrono::seconds(3);
    const auto end = schedule(sim, sc, seed).end;
    // Before the first broadcast every neighbour is pushed to: the tree is the whole overlay.
    sim.run_until(Instant(sc.join_spacing * 30) + sc.warmup - std::chrono::milliseconds(1));
    ASSERT_TRUE(sim.broadcasts().empty());
    size_t overlay_edges = 0;
    for (size_t n = 0; n < sim.size(); ++n) overlay_edges += sim.membership(n)->active_view().size();
    const auto before = sim.eager_graph();
    EXPECT_EQ(before.two_way * 2, overlay_edges) << seed;
    EXPECT_EQ(before.one_way, 0u) << seed;
    EXPECT_EQ(before.parts, 1u) << seed;
    EXPECT_GT(before.two_way, 29u) << seed;
    sim.run_until(end);
    EXPECT_TRUE(sim.violations().empty()) << sim_report(sim.violations());
    const auto problems = sim.check_delivery(std::chrono::seconds(0));
    EXPECT_TRUE(problems.empty()) << "seed " << seed << "\n" << sim_report(problems);
    const auto g = sim.eager_graph();
    EXPECT_EQ(g.two_way, 29u) << seed;
    EXPECT_EQ(g.one_way, 0u) << seed;
    EXPECT_EQ(g.parts, 1u) << seed;
  }
}

TEST(GossipSimulation, OneSeedOneTrace) {
  auto run = [](uint64_t seed) {
    Simulator sim(lossy(20, seed));
    Scenario sc;
    sc.initial_nodes = 18;
    sc.late_joiners = 2;
    sc.crashes = 2;
    sc.broadcasts = 20;
    sim.run_until(schedule(sim, sc, seed).end);
    return std::make_pair(sim.trace_hash(), sim.traffic().data_bytes + sim.traffic().membership_bytes);
  };
  const auto a = run(11), b = run(11), c = run(12);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.first, c.first);
}

TEST(GossipSimulation, FloodingBaselineReachesEveryoneWithMoreTraffic) {
  SimConfig c = lossy(30, 3);
  SimConfig f = c;
  f.flooding = true;
  Scenario sc;
  sc.initial_nodes = 30;
  sc.broadcasts = 20;
  Simulator tree(c), flood(f);
  tree.run_until(schedule(tree, sc, 3).end);
  flood.run_until(schedule(flood, sc, 3).end);
  EXPECT_TRUE(tree.check_delivery(std::chrono::seconds(0)).empty());
  EXPECT_TRUE(flood.check_delivery(std::chrono::seconds(0)).empty());
  EXPECT_GT(flood.traffic().data_bytes, tree.traffic().data_bytes + tree.traffic().tree_ctrl_bytes);
}

}  // namespace
}  // namespace pemu_gossip::testing
