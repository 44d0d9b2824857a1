// bench-deps: pemu_gossip pemu_gossip_testing
// Gossip broadcast in the simulator (5% loss, 20-200 ms links, 100 broadcasts of 1 KiB, one every 100 ms) against
// flooding over the same overlay and seed: bytes on the wire and messages per broadcast (whole messages plus
// announcements, grafts and prunes; the overlay's own upkeep is the same in both and not counted), and the
// virtual time until every node has a broadcast. Three seeds per size; the table rows are seed 2026's.
//
// Beside the figures, what explains them: grafts and prunes per broadcast, and into how many parts the broadcast
// tree is split while the broadcasts run (1 for a spanning tree; sampled every 250 ms). Two references follow:
// the same 50 nodes with one broadcast every 3 s (each has reached everyone before the next starts), the same
// with slower grafts (400 ms instead of 80 ms and 40 ms), and the best a fixed tree shared by all origins could do on that overlay: a shortest-path tree from the best root,
// without loss and with 5% loss (each loss costing a round trip, as in the simulator).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "pemu_gossip/testing/simulator.hpp"
#include "report.hpp"

namespace {

using namespace pemu_gossip::testing;
namespace proto = pemu_gossip::proto;
using Ms = std::chrono::duration<double, std::milli>;

struct Figures {
  double bytes_per_broadcast = 0;
  double msgs_per_broadcast = 0;
  double ms_to_everyone = 0;  // mean over the broadcasts
  double grafts = 0, prunes = 0;  // per broadcast
  double tree_parts = 0;  // mean while the broadcasts run
  size_t problems = 0;
};

Figures run(size_t nodes, uint64_t seed, bool flooding, Duration interval = std::chrono::milliseconds(100),
            size_t broadcasts = 100, Duration graft_delay = Duration(0)) {
  SimConfig c;
  if (graft_delay > Duration(0)) {
    c.gossip.broadcast.first_graft_delay = graft_delay;
    c.gossip.broadcast.graft_retry_delay = graft_delay;
  }
  c.nodes = nodes;
  c.seed = seed;
  c.loss = 0.05;
  c.flooding = flooding;
  Scenario s;
  s.initial_nodes = nodes;
  s.broadcasts = broadcasts;
  s.content_size = 1024;
  s.interval = interval;
  Simulator sim(c);
  const Instant end = schedule(sim, s, seed).end;
  const Instant first = Instant(s.join_spacing * static_cast<int64_t>(nodes)) + s.warmup;
  const Instant last = first + interval * static_cast<int64_t>(broadcasts - 1);
  Figures f;
  size_t samples = 0;
  for (Instant t = first + std::chrono::milliseconds(250); t <= last; t += std::chrono::milliseconds(250)) {
    sim.run_until(t);
    if (!flooding) f.tree_parts += static_cast<double>(sim.eager_graph().parts);
    ++samples;
  }
  sim.run_until(end);
  const auto& t = sim.traffic();
  const double n = static_cast<double>(sim.broadcasts().size());
  double total_ms = 0;
  for (size_t b = 0; b < sim.broadcasts().size(); ++b) {
    Instant at = sim.broadcasts()[b].at;
    for (size_t i = 0; i < sim.size(); ++i)
      if (auto d = sim.delivered_at(b, i)) at = std::max(at, *d);
    total_ms += Ms(at - sim.broadcasts()[b].at).count();
  }
  f.bytes_per_broadcast = static_cast<double>(t.data_bytes + t.tree_ctrl_bytes) / n;
  f.msgs_per_broadcast = static_cast<double>(t.data_msgs + t.tree_ctrl_msgs) / n;
  f.ms_to_everyone = total_ms / n;
  f.grafts = static_cast<double>(t.grafts) / n;
  f.prunes = static_cast<double>(t.prunes) / n;
  f.tree_parts = samples ? f.tree_parts / static_cast<double>(samples) : 0;
  f.problems = sim.check_delivery(std::chrono::seconds(0)).size() + sim.violations().size();
  return f;
}

void print(const char* what, size_t nodes, uint64_t seed, const Figures& tree, const Figures& flood) {
  std::printf("%s N=%zu seed %llu: bytes/broadcast %.0f vs %.0f flooding (%.2f), messages/broadcast %.1f vs %.1f, "
              "time to all %.0f vs %.0f ms (%.2fx); grafts %.1f, prunes %.1f per broadcast, tree in %.1f parts; "
              "delivery problems %zu/%zu\n",
              what, nodes, static_cast<unsigned long long>(seed), tree.bytes_per_broadcast, flood.bytes_per_broadcast,
              tree.bytes_per_broadcast / flood.bytes_per_broadcast, tree.msgs_per_broadcast, flood.msgs_per_broadcast,
              tree.ms_to_everyone, flood.ms_to_everyone, tree.ms_to_everyone / flood.ms_to_everyone, tree.grafts,
              tree.prunes, tree.tree_parts, tree.problems, flood.problems);
}

// The overlay as it stands when the broadcasts start, with each link's latency in ms.
using Graph = std::vector<std::vector<std::pair<size_t, double>>>;

Graph overlay(size_t nodes, uint64_t seed) {
  SimConfig c;
  c.nodes = nodes;
  c.seed = seed;
  c.loss = 0.05;
  Scenario s;
  s.initial_nodes = nodes;
  Simulator sim(c);
  schedule(sim, s, seed);
  sim.run_until(Instant(s.join_spacing * static_cast<int64_t>(nodes)) + s.warmup - std::chrono::milliseconds(1));
  std::unordered_map<proto::PublicKey, size_t> index;
  for (size_t n = 0; n < nodes; ++n) index.emplace(sim.membership(n)->me(), n);
  Graph g(nodes);
  for (size_t n = 0; n < nodes; ++n)
    for (const auto& p : sim.membership(n)->active_view()) g[n].emplace_back(index.at(p), Ms(sim.latency(n, index.at(p))).count());
  return g;
}

// Arrival times from src; parent receives the shortest-path tree when given.
std::vector<double> arrivals(const Graph& g, size_t src, std::vector<size_t>* parent = nullptr) {
  std::vector<double> d(g.size(), 1e300);
  if (parent) parent->assign(g.size(), SIZE_MAX);
  using Item = std::pair<double, size_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q;
  d[src] = 0;
  q.emplace(0, src);
  while (!q.empty()) {
    const auto [du, u] = q.top();
    q.pop();
    if (du > d[u]) continue;
    for (const auto& [v, w] : g[u])
      if (du + w < d[v]) {
        d[v] = du + w;
        if (parent) (*parent)[v] = u;
        q.emplace(d[v], v);
      }
  }
  return d;
}

double last_arrival(const Graph& g, size_t src) {
  const auto d = arrivals(g, src);
  return *std::max_element(d.begin(), d.end());
}

// Mean over all origins of the time until everyone has it; with loss, over `draws` drawings of the links' delays.
double time_to_all(const Graph& g, std::mt19937_64& rng, double loss, int draws) {
  std::uniform_real_distribution<double> u(0, 1);
  double total = 0;
  for (int k = 0; k < draws; ++k) {
    for (size_t o = 0; o < g.size(); ++o) {
      Graph h = g;  // every traversal of a link may be lost, each loss costing a round trip
      for (auto& edges : h)
        for (auto& [v, w] : edges) {
          const double base = w;
          while (loss > 0 && u(rng) < loss) w += 2 * base;
        }
      total += last_arrival(h, o);
    }
  }
  return total / (static_cast<double>(g.size()) * draws);
}

// The best fixed tree shared by all origins, against flooding: lossless and lossy time ratios.
std::pair<double, double> best_fixed_tree(size_t nodes, uint64_t seed) {
  const Graph g = overlay(nodes, seed);
  std::mt19937_64 rng(seed);
  const double flood = time_to_all(g, rng, 0, 1), flood_lossy = time_to_all(g, rng, 0.05, 10);
  std::vector<std::pair<double, Graph>> trees;
  for (size_t root = 0; root < nodes; ++root) {
    std::vector<size_t> parent;
    arrivals(g, root, &parent);
    Graph t(nodes);
    for (size_t v = 0; v < nodes; ++v)
      if (parent[v] != SIZE_MAX)
        for (const auto& [w, ms] : g[v])
          if (w == parent[v]) {
            t[v].emplace_back(w, ms);
            t[w].emplace_back(v, ms);
          }
    trees.emplace_back(time_to_all(t, rng, 0, 1), std::move(t));
  }
  std::sort(trees.begin(), trees.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  double best_lossy = 1e300;
  for (size_t i = 0; i < trees.size() && i < 5; ++i)
    best_lossy = std::min(best_lossy, time_to_all(trees[i].second, rng, 0.05, 10));
  return {trees.front().first / flood, best_lossy / flood_lossy};
}

}  // namespace

int main() {
  for (size_t nodes : {10, 50, 200}) {
    const auto wall = std::chrono::steady_clock::now();
    double lo_bytes = 1e300, hi_bytes = 0, lo_time = 1e300, hi_time = 0;
    for (uint64_t seed : {2026, 1, 2}) {
      const Figures tree = run(nodes, seed, false);
      const Figures flood = run(nodes, seed, true);
      print("", nodes, seed, tree, flood);
      const double bytes = tree.bytes_per_broadcast / flood.bytes_per_broadcast;
      const double time = tree.ms_to_everyone / flood.ms_to_everyone;
      lo_bytes = std::min(lo_bytes, bytes);
      hi_bytes = std::max(hi_bytes, bytes);
      lo_time = std::min(lo_time, time);
      hi_time = std::max(hi_time, time);
      if (seed != 2026) continue;
      const std::string n = " N=" + std::to_string(nodes);
      bench::record("gossip wire bytes per broadcast" + n, "B", tree.bytes_per_broadcast, "flooding",
                    flood.bytes_per_broadcast, bench::Better::Lower);
      bench::record("gossip messages per broadcast" + n, "msgs", tree.msgs_per_broadcast, "flooding",
                    flood.msgs_per_broadcast, bench::Better::Lower);
      bench::record("gossip time until every node has a broadcast" + n, "ms", tree.ms_to_everyone, "flooding",
                    flood.ms_to_everyone, bench::Better::Lower);
    }
    std::printf("N=%zu over 3 seeds: bytes %.2f-%.2f of flooding, time %.2f-%.2fx; wall %.1f s\n", nodes, lo_bytes,
                hi_bytes, lo_time, hi_time,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
  }
  {
    const Figures tree = run(50, 2026, false, std::chrono::seconds(3), 30);
    const Figures flood = run(50, 2026, true, std::chrono::seconds(3), 30);
    print("one broadcast every 3 s:", 50, 2026, tree, flood);
    bench::record("gossip time until every node has a broadcast N=50, one every 3 s", "ms", tree.ms_to_everyone,
                  "flooding", flood.ms_to_everyone, bench::Better::Lower);
  }
  {
    // Slower grafts: fewer of them, but the tree still splits, and whatever reaches a split-off part waits longer.
    const Figures tree = run(50, 2026, false, std::chrono::milliseconds(100), 100, std::chrono::milliseconds(400));
    const Figures flood = run(50, 2026, true);
    print("grafts after 400 ms, retried every 400 ms:", 50, 2026, tree, flood);
  }
  for (size_t nodes : {50, 200}) {
    const auto [lossless, lossy] = best_fixed_tree(nodes, 2026);
    std::printf("best fixed shared tree N=%zu seed 2026: time to all %.2fx of flooding without loss, %.2fx with 5%% "
                "loss\n",
                nodes, lossless, lossy);
  }
  return 0;
}
