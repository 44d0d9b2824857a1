// bench-deps: pemu_gossip pemu_gossip_testing
// Gossip broadcast in the simulator (5% loss, 20-200 ms links, 100 broadcasts of 1 KiB) against flooding over
// the same overlay and seed: bytes on the wire and messages per broadcast (whole messages plus announcements,
// grafts and prunes; the overlay's own upkeep is the same in both and not counted), and the virtual time until
// every node has a broadcast.
#include <chrono>
#include <cstdio>
#include <string>

#include "pemu_gossip/testing/simulator.hpp"
#include "report.hpp"

namespace {

using namespace pemu_gossip::testing;

struct Figures {
  double bytes_per_broadcast;
  double msgs_per_broadcast;
  double ms_to_everyone;  // mean over the broadcasts
  size_t problems;
};

Figures run(size_t nodes, bool flooding) {
  SimConfig c;
  c.nodes = nodes;
  c.seed = 2026;
  c.loss = 0.05;
  c.flooding = flooding;
  Scenario s;
  s.initial_nodes = nodes;
  s.broadcasts = 100;
  s.content_size = 1024;
  Simulator sim(c);
  sim.run_until(schedule(sim, s, c.seed).end);
  const auto& t = sim.traffic();
  const double n = static_cast<double>(sim.broadcasts().size());
  double total_ms = 0;
  for (size_t b = 0; b < sim.broadcasts().size(); ++b) {
    Instant last = sim.broadcasts()[b].at;
    for (size_t i = 0; i < sim.size(); ++i)
      if (auto at = sim.delivered_at(b, i)) last = std::max(last, *at);
    total_ms += std::chrono::duration<double, std::milli>(last - sim.broadcasts()[b].at).count();
  }
  return {static_cast<double>(t.data_bytes + t.tree_ctrl_bytes) / n,
          static_cast<double>(t.data_msgs + t.tree_ctrl_msgs) / n, total_ms / n,
          sim.check_delivery(std::chrono::seconds(0)).size() + sim.violations().size()};
}

}  // namespace

int main() {
  for (size_t nodes : {10, 50, 200}) {
    const auto wall = std::chrono::steady_clock::now();
    const Figures tree = run(nodes, false);
    const Figures flood = run(nodes, true);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    std::printf("N=%zu: bytes/broadcast %.0f vs %.0f flooding (%.2f), messages/broadcast %.1f vs %.1f, "
                "time to all %.0f ms vs %.0f ms (%.2fx), delivery problems %zu/%zu, wall %.1f s\n",
                nodes, tree.bytes_per_broadcast, flood.bytes_per_broadcast,
                tree.bytes_per_broadcast / flood.bytes_per_broadcast, tree.msgs_per_broadcast,
                flood.msgs_per_broadcast, tree.ms_to_everyone, flood.ms_to_everyone,
                tree.ms_to_everyone / flood.ms_to_everyone, tree.problems, flood.problems, secs);
    const std::string n = " N=" + std::to_string(nodes);
    bench::record("gossip wire bytes per broadcast" + n, "B", tree.bytes_per_broadcast, "flooding",
                  flood.bytes_per_broadcast, bench::Better::Lower);
    bench::record("gossip messages per broadcast" + n, "msgs", tree.msgs_per_broadcast, "flooding",
                  flood.msgs_per_broadcast, bench::Better::Lower);
    bench::record("gossip time until every node has a broadcast" + n, "ms", tree.ms_to_everyone, "flooding",
                  flood.ms_to_everyone, bench::Better::Lower);
  }
  return 0;
}
