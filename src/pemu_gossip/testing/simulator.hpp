// A simulator of many gossip protocol states in one process: a virtual clock, per-link latency and loss (a lost
// frame arrives late, after a retransmission, and holds back the frames behind it on its link), every message
// encoded and decoded on its way, timers from the states' own outputs, nodes that crash, quit and join late.
// It checks the membership invariants after every input and records every delivery. A flooding mode spreads
// the broadcasts over the same overlay by plain forwarding, as a baseline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pemu_gossip/proto/state.hpp"

namespace pemu_gossip::testing {

using proto::Duration;
using proto::Instant;

struct SimConfig {
  size_t nodes = 50;
  uint64_t seed = 1;
  // Chance that a frame is lost once on its link (it may be lost again on the retransmission).
  double loss = 0.0;
  Duration min_latency = std::chrono::milliseconds(20);
  Duration max_latency = std::chrono::milliseconds(200);
  proto::GossipConfig gossip;
  // Broadcasts flood the overlay instead of travelling the broadcast tree.
  bool flooding = false;
};

struct BroadcastRecord {
  proto::MessageId id;
  size_t origin;
  Instant at;
};

// Bytes count the topic id and the encoded message, as the protocol's metrics do.
struct Traffic {
  uint64_t data_msgs = 0, data_bytes = 0;          // whole broadcast messages
  uint64_t tree_ctrl_msgs = 0, tree_ctrl_bytes = 0;  // announcements, grafts, prunes
  uint64_t membership_msgs = 0, membership_bytes = 0;
  uint64_t grafts = 0, prunes = 0, ihaves = 0;
};

class Simulator {
 public:
  explicit Simulator(SimConfig config);

  // Schedules: a node joining through others (none for the first), crashing, quitting, broadcasting.
  void join_at(size_t node, std::vector<size_t> via, Instant at);
  void crash_at(size_t node, Instant at);
  void quit_at(size_t node, Instant at);
  void broadcast_at(size_t node, std::vector<uint8_t> content, Instant at);
  // Runs every event due up to `end`.
  void run_until(Instant end);

  Instant now() const { return now_; }
  size_t size() const { return nodes_.size(); }
  bool alive(size_t n) const { return nodes_[n].alive; }
  const proto::hyparview::State* membership(size_t n) const;
  const proto::plumtree::State* broadcast_tree(size_t n) const;
  // The one-way latency of the link between a and b (the same both ways, fixed by the seed).
  Duration latency(size_t a, size_t b) const;
  // The broadcast tree as it stands: edges whose two ends push to each other, edges pushed one way only, and the
  // connected parts of the live members joined by the two-way edges (a spanning tree has size - 1 two-way
  // edges, none one way, and one part).
  struct EagerGraph {
    size_t two_way = 0, one_way = 0, parts = 0;
  };
  EagerGraph eager_graph() const;
  const std::vector<BroadcastRecord>& broadcasts() const { return broadcasts_; }
  // How often node n delivered broadcast b, and when first.
  unsigned deliveries(size_t b, size_t n) const { return delivered_[b][n]; }
  std::optional<Instant> delivered_at(size_t b, size_t n) const { return first_delivery_[b][n]; }
  // Membership invariant breaches and other faults seen while running (empty when all is well).
  const std::vector<std::string>& violations() const { return violations_; }
  // Every broadcast reached at most once everywhere; each made at or after `required_from` reached exactly once
  // every node that was a member from `settle` before it until the end (joined by then and never crashed or
  // quit). Problems found, as text.
  std::vector<std::string> check_delivery(Duration settle, Instant required_from = Instant(0)) const;
  const Traffic& traffic() const { return traffic_; }
  // A digest of every event in the order it ran.
  uint64_t trace_hash() const { return trace_; }

  // Called with every frame as it arrives (sender, receiver, decoded message), for diagnosis.
  std::function<void(Instant, size_t, size_t, const proto::topic::Message&)> on_frame;

 private:
  struct Node {
    std::optional<proto::state::State> state;
    bool alive = true;
    std::optional<Instant> joined, left;
  };
  struct Deliver {
    size_t from;
    std::vector<uint8_t> frame;
  };
  struct FloodDeliver {
    size_t from;
    size_t broadcast;
    proto::Bytes content;
  };
  struct TimerDue {
    proto::state::Timer timer;
  };
  // The connection to `peer` is gone: closed by it (link generation gen), lost in a crash, or never made.
  struct Disconnected {
    size_t peer;
    uint64_t gen;
    bool dial_failure;
  };
  struct JoinCmd {
    std::vector<size_t> via;
  };
  struct Crash {};
  struct QuitCmd {};
  struct BroadcastCmd {
    proto::Bytes content;
  };
  using What = std::variant<Deliver, FloodDeliver, TimerDue, Disconnected, JoinCmd, Crash, QuitCmd, BroadcastCmd>;
  struct Event {
    Instant at;
    uint64_t seq;
    size_t node;
    What what;
    friend bool operator<(const Event& a, const Event& b) {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;  // the earliest on top
    }
  };
  struct Link {
    bool open = false;
    uint64_t gen = 0;
  };

  void push(Instant at, size_t node, What what);
  void run(Event& e);
  void input(size_t n, proto::state::InEvent in);
  void apply(size_t n, std::vector<proto::state::OutEvent>& outs);
  void transmit(size_t from, size_t to, What what, bool data_stream);
  void close_link(size_t a, size_t b);
  void leave(size_t n);
  void record_delivery(size_t n, const proto::Bytes& content);
  void flood_receive(size_t n, const FloodDeliver& f);
  void check(size_t n);
  void mix(uint64_t v);
  Link& link(size_t a, size_t b) { return links_[{std::min(a, b), std::max(a, b)}]; }

  SimConfig config_;
  proto::TopicId topic_;
  std::vector<Node> nodes_;
  std::vector<proto::PublicKey> keys_;
  std::unordered_map<proto::PublicKey, size_t> index_;
  std::priority_queue<Event> queue_;
  uint64_t seq_ = 0;
  Instant now_{0};
  proto::Rng ctrl_rng_, data_rng_;
  std::map<std::pair<size_t, size_t>, Link> links_;
  std::map<std::pair<size_t, size_t>, Instant> last_arrival_;  // per direction: frames keep their order
  std::map<std::pair<size_t, size_t>, bool> dial_failure_pending_;
  std::vector<BroadcastRecord> broadcasts_;
  std::unordered_map<proto::MessageId, size_t> broadcast_index_;
  std::vector<std::vector<unsigned>> delivered_;
  std::vector<std::vector<std::optional<Instant>>> first_delivery_;
  std::vector<std::vector<bool>> flood_seen_;
  std::vector<std::string> violations_;
  Traffic traffic_;
  uint64_t flood_bytes_ = 0;
  uint64_t trace_ = 0xcbf29ce484222325ull;
};

// A run of the simulator: the initial nodes join one after another, each through a random earlier one; after a
// warm-up the broadcasts follow at a fixed interval from random live nodes (distinct contents of the given
// size); half-way through, the given numbers of nodes crash and quit, and the late joiners join at a quarter
// and at half of the broadcasts.
struct Scenario {
  size_t initial_nodes = 50;
  size_t late_joiners = 0;
  size_t crashes = 0;
  size_t quits = 0;
  size_t broadcasts = 100;
  size_t content_size = 1024;
  Duration join_spacing = std::chrono::milliseconds(50);
  Duration warmup = std::chrono::seconds(5);
  Duration interval = std::chrono::milliseconds(100);
  Duration tail = std::chrono::seconds(10);
};

struct ScenarioTimes {
  Instant middle;  // when nodes crash and quit
  Instant end;
};
// Schedules the scenario on a simulator of initial_nodes + late_joiners nodes.
ScenarioTimes schedule(Simulator& sim, const Scenario& s, uint64_t seed);

}  // namespace pemu_gossip::testing
